/*
 * Gives the tests scratch directories, small file helpers and a way to run a program to its end.
 * run_process() sends the child's output to files in a TempDir, waits, and reads them back before
 * the directory goes, so a large output cannot fill a pipe and stall the child. thread_stacks()
 * uses it to run gdb on another process. A directory or program that cannot be created or started
 * throws, while reading a missing file gives an empty result.
 */
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace parloo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so it needs a writable string, which then holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / "parloo-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away, and a directory its owner cannot read, write and enter
  // cannot be emptied. The error_code forms keep exceptions out of the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator yields a directory before it descends, so the permissions are back in time.
    // Links are skipped because changing one would change its target, perhaps outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

namespace {
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  TempDir capture;
  fs::path out_path = capture.path() / "out";
  fs::path err_path = capture.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A child that reads standard input sees its end at once instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Sanitizer settings follow the test into the child.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A value the caller put in env wins over the inherited one.
    if (const char* value = std::getenv(name); value && !env.count(name)) {
      env_strings.push_back(std::string(name) + "=" + value);
    }
  }
  // Pointers are taken only once env_strings is complete, since growing the vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ProcessResult result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("could not start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fd = ::open(out_path.c_str(), O_RDONLY);
  result.out = drain(fd);
  ::close(fd);
  fd = ::open(err_path.c_str(), O_RDONLY);
  result.err = drain(fd);
  ::close(fd);
  return result;
}

std::string thread_stacks(int pid) {
  // kill() takes zero and negative numbers as process groups, so they must not reach the check
  // below.
  if (pid <= 0) return "no process";
  if (::kill(pid, 0) != 0) return "the process has ended";
  if (!fs::exists("/usr/bin/gdb")) return "gdb is not installed";
  // timeout ends a gdb that hangs itself after 60 seconds, so a failure message cannot block the
  // test for good.
  auto result = run_process({"/usr/bin/timeout", "60", "/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(pid),
                             "-ex", "thread apply all bt 20"},
                            {{"PATH", "/usr/bin:/bin"}});
  if (result.out.empty()) return "gdb read nothing: " + result.err.substr(0, 2000);
  return result.out.substr(0, 16000);
}

}  // namespace parloo::testing
