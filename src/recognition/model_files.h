// The models directory and the model files in it, with the check a model
// file passes before whisper.cpp may read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace parloo {

inline constexpr const char* kModelsDirNotSet = "local speech models directory not initialized";

// Set once at start-up; later calls change nothing and answer false.
bool set_models_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> models_dir();
Result<std::filesystem::path> model_path(std::string_view id);
bool is_model_downloaded(std::string_view id);
// Test hook: forgets the directory so a test can set its own.
void reset_models_dir_for_test();

// The structure whisper.cpp 1.9.1's loader relies on, checked before the
// file reaches it: the library asserts, divides by zero or reads past its
// buffers on fields it takes on trust. Passing means every tensor the
// header calls for is present once, in the expected shape and type, with
// its data inside the file.
Status check_model_bytes(std::string_view bytes);
Status check_model_file(const std::filesystem::path& path);
// The hyper-parameters of a file that passed the check.
struct ModelHeader {
  int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
};
Result<ModelHeader> read_model_header(std::string_view bytes);

}  // namespace parloo
