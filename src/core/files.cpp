/*
 * Reads stored files whole, replaces them by writing a temporary file and renaming it into place,
 * and moves files that could not be used out of the way before a save takes their place. A
 * read-change-write runs under a FileLock: read_stored_file gives the text or a pending
 * UnreadableKeeper, the keeper's set_aside_before_save goes next, and save_file_atomically comes
 * last. remove_stale_temporaries recognises leftovers by the names that save_file_atomically
 * builds, so the two must change together.
 */
#include "core/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace parloo {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The path a save must replace: a symbolic link's final target.
fs::path resolve_links(const fs::path& path) {
  // Follows links in the last path component, one hop per round. A relative target counts from the
  // link's own directory: a/state pointing to ../b/state becomes a/../b/state. A missing path is
  // not a link and comes back unchanged, so a link to a missing file resolves to the place where
  // the save then creates it.
  std::error_code ec;
  fs::path current = path;
  // The bound ends the walk when links point at each other in a circle; the path reached by then
  // is returned.
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

FileStamp stamp_from(const struct stat& st) {
  FileStamp stamp;
  stamp.state = FileStamp::State::Present;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  // The cast comes first so that the multiplication is done in 64 bits. For 5 s and 250 ns the
  // result is 5000000250.
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

std::string not_regular_text(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory, not a file";
  if (S_ISFIFO(mode)) return "it is a pipe, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  return "it is not a regular file";
}

// Picks the largest unit that divides the limit evenly, so the text stays exact: 268435456 gives
// "256 MiB", 10240 gives "10 KiB" and 1536 stays "1536 bytes".
std::string too_large_text(uint64_t max_bytes) {
  if (max_bytes % (1 << 20) == 0) return "it is larger than " + std::to_string(max_bytes >> 20) + " MiB";
  if (max_bytes % 1024 == 0) return "it is larger than " + std::to_string(max_bytes >> 10) + " KiB";
  return "it is larger than " + std::to_string(max_bytes) + " bytes";
}

// Removes all but the newest kKeptUnreadableCopies "<name>.unreadable-<ms>"
// copies of the file at path, so repeated damage cannot fill the disk.
void remove_older_kept_copies(const std::string& tag, const fs::path& path) {
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::vector<std::pair<uint64_t, fs::path>> copies;
  std::error_code ec;
  fs::directory_iterator it(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    uint64_t ms = 0;
    auto [end, error] = std::from_chars(first, last, ms);
    // The whole tail must be a number, so a name ending in .unreadable-12x is not taken for a kept
    // copy.
    if (error != std::errc() || end != last) continue;
    // A directory once in the file's place may hold anything: never removed.
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::directory || type_error) continue;
    copies.emplace_back(ms, it->path());
  }
  if (copies.size() <= kKeptUnreadableCopies) return;
  // Newest first by the parsed number, with the path deciding between equal numbers. Given copies
  // 10, 20, 30, 40 and 50 and a limit of three, the loop below starts at index 3 and removes 20
  // and 10.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a > b; });
  std::string removed, failed;
  for (size_t i = kKeptUnreadableCopies; i < copies.size(); ++i) {
    const fs::path& old = copies[i].second;
    std::error_code remove_error;
    // Another process pruning at the same time may have removed it already.
    if (fs::remove(old, remove_error) || !remove_error) {
      removed += (removed.empty() ? "" : ", ") + old.filename().string();
    } else {
      failed += (failed.empty() ? "" : ", ") + old.filename().string() + " (" + remove_error.message() + ")";
    }
  }
  std::string line = "removed the older kept copies of " + path.filename().string() + " (the newest " +
                     std::to_string(kKeptUnreadableCopies) + " stay): " + removed;
  if (removed.empty()) line = "could not remove the older kept copies of " + path.filename().string() + ": " + failed;
  else if (!failed.empty()) line += "; could not remove " + failed;
  log_line(tag, line);
}

}  // namespace

// An Unknown stamp differs even from itself, so a comparison treats a file that could not be
// examined as changed. Two Missing stamps are equal whatever their other fields hold.
bool FileStamp::operator==(const FileStamp& other) const {
  if (state == State::Unknown || other.state == State::Unknown) return false;
  if (state != other.state) return false;
  if (state == State::Missing) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
}

FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_from(st);
  FileStamp stamp;
  // ENOENT alone means Missing. After another failure, such as a directory that may not be
  // searched, the file may well exist, so the state is Unknown.
  stamp.state = errno == ENOENT ? FileStamp::State::Missing : FileStamp::State::Unknown;
  return stamp;
}

// Checks the path with stat, opens it and repeats the check on the descriptor, because another
// file may have taken the path in between. A file missing at either step leaves the outcome at its
// default, Missing. A size equal to max_bytes is still accepted.
FileRead read_whole_file(const fs::path& path, uint64_t max_bytes) {
  FileRead result;
  auto unreadable = [&](std::string why) {
    result.outcome = ReadOutcome::Unreadable;
    result.error = std::move(why);
    result.content.clear();
    return result;
  };
  // Look before opening: opening a device or a FIFO can have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return result;
    result.stamp.state = FileStamp::State::Unknown;
    return unreadable(errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return unreadable(not_regular_text(st.st_mode));
  // O_NONBLOCK: should a FIFO take the file's place after the check, the
  // open and the reads return at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    return unreadable(errno_text(errno));
  }
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return unreadable(errno_text(error));
  }
  // Taken before the reads, so that a change made while reading can still show up as a difference
  // from a later file_stamp.
  result.stamp = stamp_from(st);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable(not_regular_text(st.st_mode));
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return unreadable(too_large_text(max_bytes));
  }
  std::string content;
  // A hint to avoid regrowing; the loop reads to the end of the file whatever size fstat gave.
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return unreadable(errno_text(error));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return unreadable(too_large_text(max_bytes));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  result.outcome = ReadOutcome::Read;
  result.content = std::move(content);
  return result;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and drop the lock. Otherwise
  // the lock held so far is released before the other one is taken over.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

// The lock is on a separate file because a save renames a new inode over the stored file, and a
// lock on the old inode would not stop a process that opens the new one. flock belongs to the open
// file, so a second acquire for the same path waits even within one process: a caller that already
// holds the lock would wait for itself.
Result<FileLock> FileLock::acquire(const fs::path& path, bool create_parent_dirs) {
  fs::path lock_path = path;
  lock_path += ".lock";
  if (create_parent_dirs && lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return make_error(ec.message() + ": " + lock_path.parent_path().string());
  }
  // O_CLOEXEC matters here: a program started while the lock is held would otherwise inherit the
  // descriptor and keep the lock alive. O_NOFOLLOW makes the open fail when the lock file's name
  // is a symbolic link.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return make_error("could not lock " + path.filename().string() + ": " + errno_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    return make_error("could not lock " + path.filename().string() + ": " + errno_text(error));
  }
  return FileLock(fd);
}

// Has three results: a lock, an empty optional when the lock is held elsewhere, and an error for
// other failures. Directories are not created, so a missing one is an error.
Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return make_error("could not open " + lock_path.string() + ": " + errno_text(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<FileLock>();
    return make_error("could not lock " + lock_path.string() + ": " + errno_text(error));
  }
  return std::optional<FileLock>(FileLock(fd));
}

Status save_file_atomically(const fs::path& path, std::string_view content,
                            const SaveOptions& options) {
  // The temporary file must be in the directory of the final target, because rename does not work
  // across file systems.
  fs::path target = resolve_links(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parent_dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error(ec.message() + ": " + dir.string());
  }

  std::random_device random;
  std::ostringstream name;
  // The process id is written before std::hex takes effect, so it stays decimal. A file named
  // state saved by process 4242 gives a name like .state.tmp-4242-9f3c1a, the form
  // remove_stale_temporaries parses.
  name << "." << target.filename().string() << ".tmp-" << ::getpid() << "-" << std::hex << random();
  fs::path temp = dir / name.str();

  // A new file of our own only: never through a link or over another file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was accepted; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // a file without its content.
  if (options.sync && ::fsync(fd) != 0) return fail(errno);
  // Some file systems report a write error as late as close. From here on fail must not be used,
  // since it would close the descriptor a second time.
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
  // Flushing the directory makes the rename itself last through a crash. Its result is ignored,
  // because the new content is already in place.
  if (options.sync) {
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  return {};
}

// An empty path_ means nothing is pending, so clearing it marks the work as done. It is cleared
// when the file has been renamed or has vanished; after other failures it stays set and the next
// call tries again.
Status UnreadableKeeper::set_aside_before_save() {
  if (path_.empty()) return {};
  std::error_code ec;
  auto status = fs::symlink_status(path_, ec);
  if (status.type() == fs::file_type::not_found) {
    path_.clear();
    return {};
  }
  std::string name = path_.filename().string();
  // Never over an earlier kept copy: another process may have kept one in
  // the same millisecond.
  uint64_t ms = unix_millis_now();
  int error = 0;
  fs::path kept;
  for (int attempt = 0; attempt < 100; ++attempt) {
    kept = path_;
    // Counts up from the current time until a name is free: if 1000 and 1001 are taken, the third
    // attempt uses 1002.
    kept += ".unreadable-" + std::to_string(ms + static_cast<uint64_t>(attempt));
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      error = 0;
      break;
    }
    error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without RENAME_NOREPLACE: check, then rename.
      if (fs::exists(fs::symlink_status(kept, ec))) {
        // Kept as the error so that running out of attempts counts as a failure.
        error = EEXIST;
        continue;
      }
      error = ::rename(path_.c_str(), kept.c_str()) == 0 ? 0 : errno;
      break;
    }
    if (error != EEXIST) break;
  }
  // The file vanished between the first check and the rename, so there is nothing left to keep.
  if (error == ENOENT && !fs::exists(fs::symlink_status(path_, ec))) {
    path_.clear();
    return {};
  }
  if (error != 0) {
    std::string message = "could not keep the unreadable " + name + " aside (" + errno_text(error) +
                          "), so it was not replaced: " + path_.string();
    log_line(tag_, message);
    return make_error(message);
  }
  log_line(tag_, "kept the unreadable " + name + (reason_.empty() ? "" : " (" + reason_ + ")") +
                     " as " + kept.string());
  // Needs path_, so it runs before the clearing. A copy that cannot be removed is logged and does
  // not hold up the save.
  remove_older_kept_copies(tag_, path_);
  path_.clear();
  return {};
}

// The content is not parsed here. In the Missing and blank cases the text is empty and the keeper
// is not pending, so a save may go straight ahead.
StoredRead read_stored_file(const std::string& tag, const fs::path& path) {
  StoredRead stored;
  FileRead file = read_whole_file(path);
  stored.stamp = file.stamp;
  switch (file.outcome) {
    case ReadOutcome::Missing:
      break;
    case ReadOutcome::Read:
      if (!is_blank(file.content)) stored.text = std::move(file.content);
      break;
    case ReadOutcome::Unreadable:
      stored.keeper = UnreadableKeeper(tag, path, file.error);
      break;
  }
  return stored;
}

void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    // ".<name>.tmp-<pid>-<hex>"
    if (name.size() < 2 || name[0] != '.') continue;
    // Searches from the end, because the stored file's own name may contain the marker. In
    // .a.tmp-12-ff the marker is at 2, the process id starts at 7 and the dash after it is at 9.
    auto marker = name.rfind(".tmp-");
    if (marker == std::string::npos || marker < 2) continue;
    auto dash = name.find('-', marker + 5);
    if (dash == std::string::npos || dash + 1 >= name.size()) continue;
    long pid = 0;
    auto [end, parse_error] = std::from_chars(name.data() + marker + 5, name.data() + dash, pid);
    // Zero and negative ids are refused because kill would take them for process groups.
    if (parse_error != std::errc() || end != name.data() + dash || pid <= 0) continue;
    if (name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // Signal 0 delivers nothing and just tests for the process. Only ESRCH proves that it is gone;
    // a process of another user gives EPERM and still exists.
    bool writer_gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    auto modified = it->last_write_time(ec);
    // Age counts as well, because a process id may since belong to an unrelated process. When the
    // time cannot be read, the file does not count as old.
    bool old = !ec && now - modified > std::chrono::minutes(1);
    if (writer_gone || old) fs::remove(it->path(), ec);
  }
}

uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast
  // to unsigned.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t unix_seconds_now() { return unix_millis_now() / 1000; }

}  // namespace parloo
