// Files embedded in the program at build time: the pages and scripts under
// assets/ (served to the web views) and the icons under icons/.
#pragma once

#include <optional>
#include <string_view>

namespace parloo::desktop {

// A file by its path below the source tree, e.g. "assets/index.html" or
// "icons/parloo.png"; nullopt when no such file was embedded.
std::optional<std::string_view> embedded_file(std::string_view path);

// The MIME type a page file is served with (".js" as "text/javascript",
// which module scripts require).
const char* mime_type_for(std::string_view path);

}  // namespace parloo::desktop
