/*
 * Keeps one token as the first line of a small file. Both directions go through
 * restore_token_from: the reader uses it to filter what is on disk, and the writer to prove that
 * what it is about to write will read back identical. A failed read is logged and becomes the
 * empty string, while a failed write is returned to the caller.
 */
#include "storage/restore_token.h"

#include <unicode/utf8.h>

#include "core/files.h"

namespace parloo {

std::filesystem::path restore_token_path(const std::filesystem::path& data_dir) {
  return data_dir / "portal-restore-token";
}

Result<std::string> restore_token_from(std::string_view content) {
  // Without a newline, find gives npos and the whole content is the line. Later lines are ignored
  // unchecked.
  std::string_view line = content.substr(0, content.find('\n'));
  if (is_blank(line)) return std::string();
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t length = static_cast<int32_t>(line.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return make_error("it is not UTF-8 text");
    // C0, DEL and C1: GLib would pass them on, the desktop would not honour them.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return make_error("it holds control characters");
  }
  return std::string(line);
}

std::string read_restore_token(const std::filesystem::path& path) {
  FileRead file = read_whole_file(path, kMaxRestoreTokenBytes);
  std::string why;
  switch (file.outcome) {
    case ReadOutcome::Missing: return "";
    case ReadOutcome::Unreadable: why = file.error; break;
    case ReadOutcome::Read: {
      auto token = restore_token_from(file.content);
      if (token) return std::move(*token);
      why = token.error().message;
      break;
    }
  }
  log_line("[portal]", "ignoring the kept grant in " + path.string() + " (" + why +
                           "); keyboard control is asked for afresh");
  return "";
}

Status write_restore_token(const std::filesystem::path& path, const std::string& token) {
  auto line = token + "\n";
  // Comparing the text, not just the success, catches a token with a newline inside: "ab\ncd"
  // would read back as "ab".
  if (auto readable = restore_token_from(line); !readable || *readable != token) {
    return make_error("the desktop's grant cannot be kept: its token is not one line of text");
  }
  // The newline counts, so a token may have at most 4095 bytes; the reader applies the same limit
  // to the file.
  if (line.size() > kMaxRestoreTokenBytes) {
    return make_error("the desktop's grant cannot be kept: its token is longer than " +
                      std::to_string(kMaxRestoreTokenBytes) + " bytes");
  }
  if (auto saved = save_file_atomically(path, line); !saved) {
    return make_error("could not keep the desktop's grant: " + saved.error().message);
  }
  return {};
}

}  // namespace parloo
