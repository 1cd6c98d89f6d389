#include "recognition/cpu_backend.h"

#include <dlfcn.h>
#include <ggml-backend.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>

namespace parloo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "[local_stt]";
constexpr std::string_view kPrefix = "libggml-cpu-";
constexpr std::string_view kSuffix = ".so";

struct Loaded {
  std::once_flag once;
  Status status;
  std::string variant;
};

Loaded& loaded() {
  static Loaded* state = new Loaded;
  return *state;
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  // A trailing separator leaves an empty last component.
  return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

// The score a variant's library gives this processor (0: it cannot run here),
// read without registering it with ggml.
int variant_score(const fs::path& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return 0;
  int score = 0;
  if (auto fn = reinterpret_cast<int (*)()>(dlsym(handle, "ggml_backend_score"))) score = fn();
  dlclose(handle);
  return score;
}

Status load_best(std::string& variant) {
  // A whisper.cpp built with its processor code inside needs nothing more.
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
    variant = "built-in";
    return {};
  }
  const fs::path dir = cpu_backend_dir();
  fs::path best;
  int best_score = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;  // one unreadable entry does not end the listing
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || !it->is_regular_file(type_ec)) continue;
    const int score = variant_score(it->path());
    if (score > best_score) {
      best_score = score;
      best = it->path();
    }
  }
  if (best.empty() || !ggml_backend_load(best.c_str()) ||
      !ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
    log_line(kTag, "no processor library for this computer could be loaded from " + dir.string());
    return make_error("On-device recognition cannot start: its processor library is missing from " +
                      dir.string() + ". Reinstall Parloo.");
  }
  const std::string name = best.filename().string();
  variant = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return {};
}

}  // namespace

fs::path cpu_backend_dir_for(const fs::path& program) {
  const fs::path dir = program.parent_path();
#ifdef PARLOO_BUILD_TREE
  std::error_code ec;
  if (inside(program, fs::weakly_canonical(PARLOO_BUILD_TREE, ec))) return fs::path(PARLOO_BUILD_BACKEND_DIR);
#endif
  // <prefix>/libexec/parloo/parloo-desktop or <prefix>/bin/parloo.
  const bool libexec = dir.filename() == "parloo" && dir.parent_path().filename() == "libexec";
  const fs::path prefix = libexec ? dir.parent_path().parent_path() : dir.parent_path();
  return prefix / "lib" / "parloo";
}

fs::path cpu_backend_dir() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // Without its own path the program has no fixed place to look.
  if (ec || !program.is_absolute()) return fs::path("/nonexistent");
  return cpu_backend_dir_for(program);
}

Status load_cpu_backend() {
  auto& state = loaded();
  std::call_once(state.once, [&] { state.status = load_best(state.variant); });
  return state.status;
}

std::string cpu_backend_variant() {
  auto& state = loaded();
  // Only read after the load completed (call_once orders it).
  Status ignored = load_cpu_backend();
  (void)ignored;
  return state.variant;
}

}  // namespace parloo
