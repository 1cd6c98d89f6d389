// Internal to the on-device recogniser's files: the model file's name in the
// models directory and the one-slot model cache, shared by the recogniser and
// model deletion (which empties the cache under its lock).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "recognition/local_stt.h"

namespace parloo {

// "<dir>/ggml-<id>.bin"; the id is not checked (model_path does that).
std::filesystem::path model_file_in(const std::filesystem::path& dir, std::string_view id);

struct ModelCache {
  std::mutex mutex;
  std::string id;
  ModelHandle handle;
};
ModelCache& model_cache();

}  // namespace parloo
