/*
 * Reads stored files whole, replaces them through a temporary file and a rename, and moves an
 * unreadable file aside before it is overwritten. The read outcome tells a missing file from one
 * that exists but cannot be read. UnreadableKeeper has to act before the save, whose rename would
 * drop the old content.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace parloo {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The path a save must replace: a symbolic link's final target.
fs::path resolve_links(const fs::path& path) {
  std::error_code ec;
  fs::path current = path;
  // The bound ends a cycle of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    // A relative target counts from the link's own directory: /a/x pointing to ../b/x gives
    // /a/../b/x.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

}  // namespace

FileRead read_whole_file(const fs::path& path) {
  FileRead result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means missing; a refused permission, for instance, is Unreadable.
    result.outcome = errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    return result;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      result.outcome = ReadOutcome::Unreadable;
      return result;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  result.outcome = ReadOutcome::Read;
  result.content = std::move(content);
  return result;
}

Status save_file_atomically(const fs::path& path, std::string_view content,
                            const SaveOptions& options) {
  fs::path target = resolve_links(path);
  // The temporary file goes beside the link's target, not the link, because a rename cannot cross
  // file systems.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parent_dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error(ec.message() + ": " + dir.string());
  }

  std::random_device random;
  std::ostringstream name;
  name << "." << target.filename().string() << ".tmp-" << ::getpid() << "-" << std::hex << random();
  fs::path temp = dir / name.str();

  // O_EXCL makes a name clash fail instead of writing into another save's temporary file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text(errno) + ": " + temp.string());
  // The umask may have cleared bits; the mode must be exactly 0600.
  ::fchmod(fd, 0600);

  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return make_error(errno_text(error) + ": " + path.string());
  };

  const char* data = content.data();
  size_t left = content.size();
  // A write may take only part of the data, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Without this flush before the rename, a crash could leave the new name on data that never
  // reached the disk.
  if (options.sync && ::fsync(fd) != 0) return fail(errno);
  // Closing can still report a write error. The fail helper is not used from here on, as it would
  // close the descriptor twice.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text(error) + ": " + path.string());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text(error) + ": " + path.string());
  }
  // The rename is a change to the directory, which needs its own flush. Failure here is not
  // reported: the new content is already in place.
  if (options.sync) {
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  return {};
}

void UnreadableKeeper::set_aside_before_save() {
  if (path_.empty()) return;
  fs::path original = path_;
  // Cleared before the attempt, so it happens once even if the rename fails; a later save must not
  // set aside the good file written since.
  path_.clear();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(original, ec))) return;
  fs::path kept = original;
  kept += ".unreadable-" + std::to_string(unix_millis_now());
  fs::rename(original, kept, ec);
  if (ec) {
    log_line(tag_, "could not keep the unreadable " + original.filename().string() + ": " +
                       ec.message());
    return;
  }
  log_line(tag_, "kept the unreadable " + original.filename().string() + " as " + kept.string());
}

uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t unix_seconds_now() { return unix_millis_now() / 1000; }

}  // namespace parloo
