// Real audio devices for the capture and live-transcription tests: an ALSA
// capture device that plays a raw file (byte-exact, no clock), a private
// PulseAudio server whose microphone is a FIFO written at wall-clock pace,
// and speech made with espeak-ng and sox. Header-only: every test program is
// one source file plus support.cpp.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"


namespace parloo::testing {

namespace fs = std::filesystem;

inline std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sample formats of the raw files, by their ALSA names.
enum class RawFormat { Float32, Int16, Int32 };

inline const char* alsa_format_name(RawFormat format) {
  switch (format) {
    case RawFormat::Float32: return "FLOAT_LE";
    case RawFormat::Int16: return "S16_LE";
    case RawFormat::Int32: return "S32_LE";
  }
  return "FLOAT_LE";
}

// An ALSA configuration whose default capture device reads `raw` from a file
// at a fixed rate and channel count. The file plugin sits on top so that no
// conversion runs between the file and the client (conversion plugins below
// it re-read the file and skip samples); a `multi` shapes a mono device, a
// `plug` over `null` fixes the rate, which the client then takes as default.
// After the file ends the device delivers zeros, as fast as it is read.
class AlsaFileDevice {
 public:
  AlsaFileDevice(const fs::path& dir, const std::string& raw, unsigned rate, unsigned channels,
                 RawFormat format) {
    fs::path data = dir / "capture.raw";
    write_file(data, raw);
    std::string shape;
    std::string below = "fixed";
    if (channels == 1) {
      shape =
          "pcm.shape {\n"
          "  type multi\n"
          "  slaves.a.pcm \"fixed\"\n"
          "  slaves.a.channels 1\n"
          "  bindings.0.slave a\n"
          "  bindings.0.channel 0\n"
          "}\n";
      below = "shape";
    }
    std::string config =
        "pcm.!default {\n"
        "  type file\n"
        "  slave.pcm \"" + below + "\"\n"
        "  file \"/dev/null\"\n"
        "  infile \"" + data.string() + "\"\n"
        "  format \"raw\"\n"
        "}\n" + shape +
        "pcm.fixed {\n"
        "  type plug\n"
        "  slave { pcm \"null\"; format " + alsa_format_name(format) + "; rate " +
        std::to_string(rate) + "; channels " + std::to_string(channels) + " }\n"
        "}\n"
        "pcm.null { type null }\n";
    config_ = dir / "asound.conf";
    write_file(config_, config);
    env_.set("ALSA_CONFIG_PATH", config_.string());
  }

  // A configuration whose only device cannot be opened: no microphone.
  static void write_absent(const fs::path& dir, ScopedEnv& env) {
    fs::path config = dir / "asound-none.conf";
    write_file(config, "pcm.!default { type hw card 99 }\n");
    env.set("ALSA_CONFIG_PATH", config.string());
  }

 private:
  fs::path config_;
  ScopedEnv env_;
};

template <class S>
std::string raw_bytes(const std::vector<S>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(S));
}

// Starts a server process that ends with this process's main thread even
// when the test dies without running its destructors.
inline pid_t spawn_background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A PulseAudio server of the test's own whose default source "mic" reads
// 16 kHz mono s16 samples from a FIFO; the capture reaches it through ALSA's
// PulseAudio plug-in. Call start() and check ok() before use.
class PulseServer {
 public:
  explicit PulseServer(const fs::path& dir) : dir_(dir) {}
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() { stop(); }

  // Empty when running; otherwise why not.
  std::string start() {
    auto pulseaudio = find_program("pulseaudio");
    auto pactl = find_program("pactl");
    if (!pulseaudio || !pactl) return "pulseaudio and pactl are needed";
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    socket_ = dir_ / "native";
    fifo_ = dir_ / "mic.fifo";
    write_file(dir_ / "client.conf", "autospawn = no\n");
    write_file(dir_ / "asound-pulse.conf", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    std::vector<std::string> env = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
        "PULSE_CLIENTCONFIG=" + (dir_ / "client.conf").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    pid_ = spawn_background(
        {pulseaudio->string(), "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--log-target=stderr", "-L",
         "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(), "-L",
         "module-pipe-source source_name=mic file=" + fifo_.string() +
             " format=s16le rate=16000 channels=1"},
        env, dir_ / "pulseaudio.log");
    if (pid_ <= 0) return "pulseaudio could not be started";
    std::map<std::string, std::string> client_env = {
        {"PULSE_SERVER", "unix:" + socket_.string()},
        {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
        {"HOME", (dir_ / "home").string()},
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (fs::exists(socket_)) {
        auto result = run_process({pactl->string(), "set-default-source", "mic"}, client_env);
        if (result.exit_code == 0) break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "pulseaudio ended: " + read_file(dir_ / "pulseaudio.log");
      }
      if (std::chrono::steady_clock::now() > deadline) return "pulseaudio did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    env_.set("PULSE_SERVER", "unix:" + socket_.string());
    env_.set("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string());
    env_.set("ALSA_CONFIG_PATH", (dir_ / "asound-pulse.conf").string());
    return "";
  }

  // Writes 16 kHz samples into the microphone in 10 ms pieces at wall-clock
  // pace, on a thread of its own.
  void play(std::vector<float> samples) {
    finish_playing();
    written_ = 0;
    writer_ = std::thread([this, samples = std::move(samples)] {
      int fd = ::open(fifo_.c_str(), O_WRONLY);
      if (fd < 0) return;
      auto next = std::chrono::steady_clock::now();
      for (size_t at = 0; at < samples.size(); at += 160) {
        size_t end = std::min(samples.size(), at + 160);
        std::vector<int16_t> piece;
        for (size_t i = at; i < end; ++i) {
          float v = std::max(-1.0f, std::min(1.0f, samples[i]));
          piece.push_back(static_cast<int16_t>(std::lround(v * 32767.0f)));
        }
        const char* bytes = reinterpret_cast<const char*>(piece.data());
        size_t left = piece.size() * sizeof(int16_t);
        while (left > 0) {
          ssize_t n = ::write(fd, bytes, left);
          if (n <= 0) break;
          bytes += n;
          left -= static_cast<size_t>(n);
        }
        written_.store(end);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }

  void finish_playing() {
    if (writer_.joinable()) writer_.join();
  }
  size_t written() const { return written_.load(); }

  void stop() {
    finish_playing();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  fs::path dir_;
  fs::path socket_;
  fs::path fifo_;
  pid_t pid_ = -1;
  ScopedEnv env_;
  std::thread writer_;
  std::atomic<size_t> written_{0};
};

// Speech spoken by espeak-ng, as 16 kHz mono floats with the leading and
// trailing silence cut off. Empty when a program is missing (the reason goes
// to why).
inline std::vector<float> speak(const fs::path& dir, const std::string& text, std::string& why) {
  auto espeak = find_program("espeak-ng");
  auto sox = find_program("sox");
  if (!espeak || !sox) {
    why = "espeak-ng and sox are needed";
    return {};
  }
  static int counter = 0;
  std::string name = "speech" + std::to_string(++counter);
  fs::path wav = dir / (name + ".wav");
  fs::path raw = dir / (name + ".raw");
  std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"HOME", dir.string()}};
  auto spoken = run_process({espeak->string(), "-w", wav.string(), text}, env);
  if (spoken.exit_code != 0) {
    why = "espeak-ng failed: " + spoken.err;
    return {};
  }
  auto converted = run_process({sox->string(), wav.string(), "-t", "raw", "-r", "16000", "-c", "1",
                                "-e", "signed-integer", "-b", "16", raw.string(), "silence", "1",
                                "0.02", "1%", "reverse", "silence", "1", "0.02", "1%", "reverse"},
                               env);
  if (converted.exit_code != 0) {
    why = "sox failed: " + converted.err;
    return {};
  }
  std::string bytes = read_file(raw);
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return samples;
}

// Speech resampled by sox to another rate, as floats (for device files).
inline std::vector<float> resample_with_sox(const fs::path& dir, const std::vector<float>& samples,
                                            unsigned rate, std::string& why) {
  auto sox = find_program("sox");
  if (!sox) {
    why = "sox is needed";
    return {};
  }
  fs::path in = dir / "resample-in.raw";
  fs::path out = dir / "resample-out.raw";
  write_file(in, raw_bytes(samples));
  std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto result = run_process({sox->string(), "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point",
                             "-b", "32", in.string(), "-t", "raw", "-r", std::to_string(rate), "-e",
                             "floating-point", "-b", "32", out.string()},
                            env);
  if (result.exit_code != 0) {
    why = "sox failed: " + result.err;
    return {};
  }
  std::string bytes = read_file(out);
  std::vector<float> resampled(bytes.size() / 4);
  std::memcpy(resampled.data(), bytes.data(), resampled.size() * 4);
  return resampled;
}

// Sends this process's standard error to a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string contents() const { return read_file(path_); }
  // Waits until the text shows up.
  bool wait_for(const std::string& text, std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (contents().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// Number of threads of this process. Starts one thread first, so that a
// sanitizer's helper thread, created with the first thread, is in the count.
inline size_t thread_count() {
  std::thread([] {}).join();
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace parloo::testing
