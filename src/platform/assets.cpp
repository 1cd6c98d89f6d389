#include "platform/assets.h"

#include <cstddef>

namespace parloo::desktop {

namespace detail {
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
}  // namespace detail

std::optional<std::string_view> embedded_file(std::string_view path) {
  for (const detail::EmbeddedFile* f = detail::kEmbeddedFiles; f->path; ++f) {
    if (path == f->path) return std::string_view(reinterpret_cast<const char*>(f->data), f->size);
  }
  return std::nullopt;
}

const char* mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view suffix;
    const char* mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".ttf", "font/ttf"},        {".txt", "text/plain"},
      {".webp", "image/webp"},      {".jpg", "image/jpeg"},
  };
  for (const auto& entry : kTypes) {
    if (path.size() >= entry.suffix.size() &&
        path.substr(path.size() - entry.suffix.size()) == entry.suffix) {
      return entry.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace parloo::desktop
