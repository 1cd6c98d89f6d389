// Whisper model files made at test time: legacy ggml files with random
// weights in a chosen shape, whose decoder is arranged to always say one
// chosen text and stop. No real model can be fetched here, and none is ever
// committed: files are generated into a cache next to the test programs.
//
// How the fixed output works: the decoder's final layer norm has weight 0
// and a bias that is 1 in dimension 0 only, so every position produces the
// same hidden vector, and a token's logit is dimension 0 of its embedding.
// Logits: the chosen text token 0, the first timestamp 5, the last timestamp
// 10, everything else -30. whisper.cpp's timestamp rules then give
// <|0.00|> text <|30.00|>, and the last timestamp ends the audio window, so
// decoding stops after three confident tokens (no temperature fallback).
// A "silent" fixture also gives the no-speech token a logit of 12, which puts
// its probability near 0.88 while the text itself stays confident.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// whisper.cpp is built without ThreadSanitizer and computes on OpenMP
// threads whose synchronisation TSan cannot see, so every inference reports
// races inside the library. Tests that run inference skip themselves in the
// TSan build; the normal and ASan builds run them. (Needs gtest.)
#if defined(__SANITIZE_THREAD__)
#define PARLOO_SKIP_INFERENCE_UNDER_TSAN() \
  GTEST_SKIP() << "whisper.cpp inference is not instrumented for ThreadSanitizer"
#else
#define PARLOO_SKIP_INFERENCE_UNDER_TSAN() static_cast<void>(0)
#endif

namespace parloo::testing {

struct ModelShape {
  const char* name;
  int32_t n_state;
  int32_t n_head;
  int32_t n_audio_layer;
  int32_t n_text_layer;
};

// Micro: cheap enough for every test (about 8 MB). One text layer: whisper.cpp
// treats two-layer decoders as distilled models and changes the prompt.
inline constexpr ModelShape kMicroShape{"micro", 64, 1, 1, 1};
// Nano: under 2 MiB, for downloads and file checks (never run).
inline constexpr ModelShape kNanoShape{"nano", 16, 1, 1, 1};
inline constexpr ModelShape kTinyShape{"tiny", 384, 6, 4, 4};
inline constexpr ModelShape kBaseShape{"base", 512, 8, 6, 6};

struct FixtureOptions {
  std::string text = " hello";  // the one text token the decoder emits
  bool silent = false;          // no-speech probability above 0.6
  // Non-zero: filler tokens (never emitted) pad the vocabulary so that the
  // file is exactly this many bytes.
  uint64_t exact_size = 0;
  // Non-zero: this language token's logit is -20 instead of -30, so language
  // detection hears that language while the text stays the same.
  int32_t language_token = 0;
};

namespace fixture_detail {

constexpr int32_t kVocab = 51865;  // multilingual
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kMels = 80;
constexpr int32_t kEot = 50257;
constexpr int32_t kNoSpeech = 50362;
constexpr int32_t kFirstTimestamp = 50364;
constexpr int32_t kLastTimestamp = kVocab - 1;
constexpr int32_t kTextToken = 256;  // after the 256 single-byte tokens

struct Rng {
  uint64_t state;
  uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A random half-precision value of magnitude 2^-8 to 2^-5.
inline uint16_t random_half(Rng& rng) {
  uint64_t r = rng.next();
  uint16_t sign = static_cast<uint16_t>((r & 1) << 15);
  uint16_t exponent = static_cast<uint16_t>(7 + ((r >> 1) & 3));
  uint16_t mantissa = static_cast<uint16_t>((r >> 3) & 0x3ff);
  return static_cast<uint16_t>(sign | (exponent << 10) | mantissa);
}

inline uint16_t half_of_small_int(int value) {
  // Exact for the few integers used as logits.
  if (value == 0) return 0;
  uint16_t sign = value < 0 ? 0x8000 : 0;
  unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  int exponent = 0;
  while ((magnitude >> (exponent + 1)) != 0) ++exponent;
  uint16_t mantissa = static_cast<uint16_t>(((magnitude << 10) >> exponent) & 0x3ff);
  return static_cast<uint16_t>(sign | ((exponent + 15) << 10) | mantissa);
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error("cannot write " + path.string());
  }
  ~Writer() {
    if (file_) std::fclose(file_);
  }
  void bytes(const void* data, size_t size) {
    if (size && std::fwrite(data, 1, size, file_) != size) throw std::runtime_error("model write failed");
  }
  void i32(int32_t value) { bytes(&value, 4); }
  void close() {
    if (std::fclose(file_) != 0) {
      file_ = nullptr;
      throw std::runtime_error("model write failed");
    }
    file_ = nullptr;
  }

  // ne in ggml order (fastest-varying first).
  void tensor_header(const std::string& name, std::vector<int32_t> ne, bool f16) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (int32_t n : ne) i32(n);
    bytes(name.data(), name.size());
  }

  void random_f16(const std::string& name, std::vector<int32_t> ne, Rng& rng) {
    tensor_header(name, ne, true);
    size_t count = 1;
    for (int32_t n : ne) count *= static_cast<size_t>(n);
    std::vector<uint16_t> data(count);
    for (auto& value : data) value = random_half(rng);
    bytes(data.data(), data.size() * 2);
  }

  void filled_f32(const std::string& name, std::vector<int32_t> ne, float value) {
    tensor_header(name, ne, false);
    size_t count = 1;
    for (int32_t n : ne) count *= static_cast<size_t>(n);
    std::vector<float> data(count, value);
    bytes(data.data(), data.size() * 4);
  }

  void random_f32(const std::string& name, std::vector<int32_t> ne, Rng& rng, float scale) {
    tensor_header(name, ne, false);
    size_t count = 1;
    for (int32_t n : ne) count *= static_cast<size_t>(n);
    std::vector<float> data(count);
    for (auto& value : data) {
      value = scale * (static_cast<float>(rng.next() >> 40) / static_cast<float>(1ull << 24) - 0.5f);
    }
    bytes(data.data(), data.size() * 4);
  }

 private:
  std::FILE* file_;
};

inline void layer_tensors(Writer& w, Rng& rng, const std::string& prefix, int32_t s, bool cross) {
  auto norm = [&](const std::string& name) {
    w.filled_f32(prefix + name + ".weight", {s}, 1.0f);
    w.filled_f32(prefix + name + ".bias", {s}, 0.0f);
  };
  auto attention = [&](const std::string& name) {
    w.random_f16(prefix + name + ".query.weight", {s, s}, rng);
    w.filled_f32(prefix + name + ".query.bias", {s}, 0.0f);
    w.random_f16(prefix + name + ".key.weight", {s, s}, rng);
    w.random_f16(prefix + name + ".value.weight", {s, s}, rng);
    w.filled_f32(prefix + name + ".value.bias", {s}, 0.0f);
    w.random_f16(prefix + name + ".out.weight", {s, s}, rng);
    w.filled_f32(prefix + name + ".out.bias", {s}, 0.0f);
  };
  norm("mlp_ln");
  w.random_f16(prefix + "mlp.0.weight", {s, 4 * s}, rng);
  w.filled_f32(prefix + "mlp.0.bias", {4 * s}, 0.0f);
  w.random_f16(prefix + "mlp.2.weight", {4 * s, s}, rng);
  w.filled_f32(prefix + "mlp.2.bias", {s}, 0.0f);
  norm("attn_ln");
  attention("attn");
  if (cross) {
    norm("cross_attn_ln");
    attention("cross_attn");
  }
}

}  // namespace fixture_detail

inline void write_model_file(const std::filesystem::path& path, const ModelShape& shape,
                             const FixtureOptions& options, const std::vector<uint32_t>& fillers,
                             uint64_t seed) {
  using namespace fixture_detail;
  Rng rng{seed};
  const int32_t s = shape.n_state;
  Writer w(path);
  w.i32(0x67676d6c);  // "ggml"
  for (int32_t value : {kVocab, kAudioCtx, s, shape.n_head, shape.n_audio_layer, kTextCtx, s,
                        shape.n_head, shape.n_text_layer, kMels, 1 /* f16 */}) {
    w.i32(value);
  }
  // Mel filters: 80 x 201, small positive weights.
  w.i32(kMels);
  w.i32(201);
  std::vector<float> filters(static_cast<size_t>(kMels) * 201);
  for (auto& f : filters) f = static_cast<float>(rng.next() >> 40) / static_cast<float>(1ull << 26);
  w.bytes(filters.data(), filters.size() * 4);
  // Vocabulary: the 256 single bytes (" " among them, which suppress_blank
  // looks up), then the chosen text; whisper.cpp names the rest itself.
  w.i32(kTextToken + 1 + static_cast<int32_t>(fillers.size()));
  for (int i = 0; i < 256; ++i) {
    w.i32(1);
    char byte = static_cast<char>(i);
    w.bytes(&byte, 1);
  }
  w.i32(static_cast<int32_t>(options.text.size()));
  w.bytes(options.text.data(), options.text.size());
  for (uint32_t length : fillers) {
    w.i32(static_cast<int32_t>(length));
    std::string filler(length, '~');
    w.bytes(filler.data(), filler.size());
  }

  // Encoder.
  w.random_f32("encoder.positional_embedding", {s, kAudioCtx}, rng, 0.1f);
  w.random_f16("encoder.conv1.weight", {3, kMels, s}, rng);
  w.filled_f32("encoder.conv1.bias", {1, s}, 0.0f);
  w.random_f16("encoder.conv2.weight", {3, s, s}, rng);
  w.filled_f32("encoder.conv2.bias", {1, s}, 0.0f);
  w.filled_f32("encoder.ln_post.weight", {s}, 1.0f);
  w.filled_f32("encoder.ln_post.bias", {s}, 0.0f);
  for (int i = 0; i < shape.n_audio_layer; ++i) {
    layer_tensors(w, rng, "encoder.blocks." + std::to_string(i) + ".", s, false);
  }

  // Decoder.
  w.random_f32("decoder.positional_embedding", {s, kTextCtx}, rng, 0.1f);
  {
    w.tensor_header("decoder.token_embedding.weight", {s, kVocab}, true);
    std::vector<uint16_t> row(static_cast<size_t>(s));
    for (int32_t token = 0; token < kVocab; ++token) {
      for (auto& value : row) value = random_half(rng);
      int logit = -30;
      if (token == kTextToken) logit = 0;
      if (token == kFirstTimestamp) logit = 5;
      if (token == kLastTimestamp) logit = 10;
      if (token == kNoSpeech && options.silent) logit = 12;
      if (token == kEot) logit = -30;
      if (options.language_token != 0 && token == options.language_token) logit = -20;
      row[0] = half_of_small_int(logit);
      w.bytes(row.data(), row.size() * 2);
    }
  }
  w.filled_f32("decoder.ln.weight", {s}, 0.0f);
  {
    w.tensor_header("decoder.ln.bias", {s}, false);
    std::vector<float> bias(static_cast<size_t>(s), 0.0f);
    bias[0] = 1.0f;
    w.bytes(bias.data(), bias.size() * 4);
  }
  for (int i = 0; i < shape.n_text_layer; ++i) {
    layer_tensors(w, rng, "decoder.blocks." + std::to_string(i) + ".", s, true);
  }
  w.close();
}

inline void write_whisper_model(const std::filesystem::path& path, const ModelShape& shape,
                                const FixtureOptions& options, uint64_t seed = 1) {
  write_model_file(path, shape, options, {}, seed);
  if (options.exact_size == 0) return;
  const uint64_t natural = std::filesystem::file_size(path);
  if (options.exact_size < natural + 5) throw std::invalid_argument("exact size below the model's own size");
  // Each filler costs 4 + length bytes, length at most 1000.
  const uint64_t padding = options.exact_size - natural;
  const uint64_t count = (padding + 1003) / 1004;
  const uint64_t payload = padding - 4 * count;
  std::vector<uint32_t> fillers(count, static_cast<uint32_t>(payload / count));
  for (uint64_t i = 0; i < payload % count; ++i) ++fillers[i];
  write_model_file(path, shape, options, fillers, seed);
}

// Generated once per shape and options into a cache beside the test program
// and reused by later tests; written under a temporary name and renamed, so
// test programs running side by side never see half a file.
inline std::filesystem::path cached_whisper_model(const ModelShape& shape, const FixtureOptions& options = {}) {
  namespace fs = std::filesystem;
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "model-cache";
  fs::create_directories(dir);
  std::string key = std::string(shape.name) + (options.silent ? "-silent" : "") +
                    (options.exact_size ? "-" + std::to_string(options.exact_size) : "") +
                    (options.language_token ? "-lang" + std::to_string(options.language_token) : "");
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : options.text) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  fs::path path = dir / ("ggml-" + key + "-" + hex + ".bin");
  if (fs::exists(path)) return path;
  fs::path temporary = dir / (path.filename().string() + ".tmp" + std::to_string(::getpid()));
  write_whisper_model(temporary, shape, options);
  fs::rename(temporary, path);
  return path;
}

// Puts a cached fixture in a models directory as ggml-<id>.bin.
inline std::filesystem::path install_model(const std::filesystem::path& models_dir, const std::string& id,
                                           const ModelShape& shape, const FixtureOptions& options = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(models_dir);
  fs::path target = models_dir / ("ggml-" + id + ".bin");
  fs::copy_file(cached_whisper_model(shape, options), target, fs::copy_options::overwrite_existing);
  return target;
}

}  // namespace parloo::testing
