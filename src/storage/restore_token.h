// The desktop portal's restore token for the RemoteDesktop grant, kept in the
// data directory (mode 0600) so the user confirms once. The file is read like
// the stored files: nothing in its place can make the reader wait, grow
// without bound or hand the desktop bytes it would reject.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parloo {

// A token is a short identifier; a larger file is not one.
inline constexpr uint64_t kMaxRestoreTokenBytes = 4096;

// <data dir>/portal-restore-token
std::filesystem::path restore_token_path(const std::filesystem::path& data_dir);

// The token in the file's content: its first line, which must be valid UTF-8
// without control characters. A blank first line is no token ("").
Result<std::string> restore_token_from(std::string_view content);

// The token, or "" when there is none. A file that cannot be used (not a
// regular file, over kMaxRestoreTokenBytes, unreadable or not a token) is
// ignored with one "[portal]" line.
std::string read_restore_token(const std::filesystem::path& path);

// Written whole with mode 0600 through a new temporary file renamed over the
// old one (an existing file's mode is reset too).
Status write_restore_token(const std::filesystem::path& path, const std::string& token);

}  // namespace parloo
