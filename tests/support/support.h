// Helpers shared by the tests: temporary directories and running the program.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace parloo::testing {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
unsigned file_mode(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with exactly the given environment (no inherited variables).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env);

// What a program that stopped answering is doing, for a failure message:
// each thread's stack as gdb reads it, or why that could not be read.
std::string thread_stacks(int pid);

}  // namespace parloo::testing
