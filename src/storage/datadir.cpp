#include "storage/datadir.h"

#include <cstdlib>

namespace parloo {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

Result<fs::path> home_dir(const EnvLookup& env) {
  auto home = env("HOME");
  if (home && !home->empty()) return fs::path(*home);
  return make_error("could not find the home directory: HOME is not set");
}

}  // namespace

Result<fs::path> app_data_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / kAppIdentifier;
  }
  auto home = home_dir(env);
  if (!home) return home.error();
  return *home / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> macos_app_data_dir(const EnvLookup& env) {
  auto home = home_dir(env);
  if (!home) return home.error();
  return *home / "Library" / "Application Support" / kAppIdentifier;
}

}  // namespace parloo
