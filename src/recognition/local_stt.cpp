#include "recognition/local_stt.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "recognition/cpu_backend.h"
#include "core/files.h"
#include "core/jsonio.h"
#include "core/runtime.h"
#include "core/text.h"
#include "storage/usage.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "[local_stt]";
}

// ---------------------------------------------------------------- catalogue

const std::vector<CatalogueEntry>& model_catalogue() {
  // The SHA-1 of each file as whisper.cpp publishes it: the "Available
  // models" table of models/README.md in the whisper.cpp source (1.9.1, as
  // shipped in the npm package nodejs-whisper 0.3.1).
  static const std::vector<CatalogueEntry> catalogue = {
      {"tiny", "Whisper Tiny", "Fastest, lowest quality. For older or low-memory computers.", 75, 2,
       "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
      {"base", "Whisper Base", "Small and quick. Fine for clear speech in a quiet room.", 142, 4,
       "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
      {"small", "Whisper Small",
       "Better accuracy, especially for Hindi and other non-English speech. About 2\u00d7 slower "
       "than Base.",
       466, 8, "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
      {"large-v3-turbo-q5_0", "Whisper Large v3 Turbo (compact)",
       "Best accuracy: Large v3 Turbo compressed to a third of the size, great with Hindi, "
       "Hinglish and accents. The slowest of these four on a processor alone.",
       547, 16, "e050f7970618a659205450ad97eb95a18d69c9ee"},
  };
  return catalogue;
}

bool is_catalogue_model(std::string_view id) {
  for (const auto& entry : model_catalogue()) {
    if (entry.id == id) return true;
  }
  return false;
}

std::vector<ModelInfo> local_models() {
  const std::string recommended = recommended_model();
  std::vector<ModelInfo> out;
  for (const auto& entry : model_catalogue()) {
    ModelInfo info;
    info.id = entry.id;
    info.name = entry.name;
    info.description = entry.description;
    info.size_mb = entry.size_mb;
    info.downloaded = is_model_downloaded(entry.id);
    info.min_ram_gb = entry.min_ram_gb;
    info.recommended = entry.id == recommended;
    out.push_back(std::move(info));
  }
  return out;
}

std::string model_infos_json(const std::vector<ModelInfo>& models) {
  OrderedJson out = OrderedJson::array();
  for (const auto& model : models) {
    OrderedJson item = OrderedJson::object();
    item["id"] = model.id;
    item["name"] = model.name;
    item["description"] = model.description;
    item["size_mb"] = model.size_mb;
    item["downloaded"] = model.downloaded;
    item["min_ram_gb"] = model.min_ram_gb;
    item["recommended"] = model.recommended;
    out.push_back(std::move(item));
  }
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

double measure_ram_gb() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(page_size) / 1073741824.0;
}

double ram_gb() {
  static const double ram = measure_ram_gb();
  return ram;
}

std::string machine_info_json(double ram) {
  return "{\"ram_gb\":" + format_float64(ram) + "}";
}

std::string recommended_model_for(double ram) {
  const double m = ram + 0.5;
  if (m >= 16) return "large-v3-turbo-q5_0";
  if (m >= 8) return "small";
  if (m >= 4) return "base";
  return "tiny";
}

std::string recommended_model() { return recommended_model_for(ram_gb()); }

std::string effective_local_model_for(const Settings& settings, double ram, const PresenceTest& present) {
  if (settings.local_model != "auto") return settings.local_model;
  const bool has_key = !trim_white_space(settings.sarvam_api_key).empty();
  std::string chosen = ram >= 7.5 && has_key ? "small" : "base";
  if (!present(chosen) && present("base")) return "base";
  return chosen;
}

std::string effective_local_model(const Settings& settings) {
  return effective_local_model_for(settings, ram_gb(), is_model_downloaded);
}

// ---------------------------------------------------------------- files

namespace {

struct ModelsDir {
  std::mutex mutex;
  std::optional<fs::path> path;
};

ModelsDir& models_dir_cell() {
  static ModelsDir* cell = new ModelsDir;
  return *cell;
}

// Ids name a file inside the models directory, never a path elsewhere.
bool is_plain_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

fs::path file_for(const fs::path& dir, std::string_view id) {
  return dir / ("ggml-" + std::string(id) + ".bin");
}

}  // namespace

bool set_models_dir(fs::path dir) {
  auto& cell = models_dir_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.path) return false;
  cell.path = std::move(dir);
  return true;
}

std::optional<fs::path> models_dir() {
  auto& cell = models_dir_cell();
  std::lock_guard lock(cell.mutex);
  return cell.path;
}

void reset_models_dir_for_test() {
  auto& cell = models_dir_cell();
  std::lock_guard lock(cell.mutex);
  cell.path.reset();
}

Result<fs::path> model_path(std::string_view id) {
  auto dir = models_dir();
  if (!dir) return make_error(kModelsDirNotSet);
  if (!is_plain_id(id)) return make_error("Unknown model '" + std::string(id) + "'");
  return file_for(*dir, id);
}

bool is_model_downloaded(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return false;
  auto path = model_path(id);
  if (!path) return false;
  std::error_code ec;
  return fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
}

// ---------------------------------------------------------------- model file check

namespace {

// Reads a model sequentially from memory or from a file.
class ModelReader {
 public:
  explicit ModelReader(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  ModelReader(std::FILE* file, uint64_t size) : file_(file), size_(size) {}

  uint64_t remaining() const { return size_ - position_; }

  bool read(void* out, size_t n) {
    if (n > remaining()) return false;
    if (file_) {
      if (std::fread(out, 1, n, file_) != n) return false;
    } else {
      std::memcpy(out, bytes_.data() + position_, n);
    }
    position_ += n;
    return true;
  }
  bool i32(int32_t& out) { return read(&out, sizeof out); }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    if (file_ && ::fseeko(file_, static_cast<off_t>(position_ + n), SEEK_SET) != 0) return false;
    position_ += n;
    return true;
  }

 private:
  std::FILE* file_ = nullptr;
  std::string_view bytes_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

constexpr uint32_t kGgmlMagic = 0x67676d6c;
constexpr int32_t kAudioCtx = 1500;  // 30 s of mel frames after the stride-2 convolution
constexpr int32_t kTextCtx = 448;
constexpr int32_t kFftBins = 201;
constexpr int32_t kMaxState = 8192;
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kQuantVersionFactor = 1000;
constexpr int32_t kMaxQuantVersion = 2;
constexpr uint32_t kMaxTokenBytes = 1024;
constexpr int32_t kMaxNameBytes = 256;

Error damaged(const std::string& why) { return make_error("the model file is damaged: " + why); }

// Weight types whose ftype the loader maps and the CPU back end computes with.
std::optional<ggml_type> weight_type(int32_t ftype) {
  switch (ftype) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: return std::nullopt;
  }
}

struct ExpectedTensor {
  int64_t ne[3] = {1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
  bool seen = false;
};

// Every tensor whisper_model_load creates for these hyper-parameters, with
// its shape (ggml order) and type.
std::map<std::string, ExpectedTensor> expected_tensors(const ModelHeader& h, ggml_type wtype) {
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int64_t s = h.n_audio_state;
  std::map<std::string, ExpectedTensor> out;
  auto add = [&](const std::string& name, std::initializer_list<int64_t> ne, ggml_type type) {
    ExpectedTensor tensor;
    std::copy(ne.begin(), ne.end(), tensor.ne);
    tensor.type = type;
    out.emplace(name, tensor);
  };
  auto block = [&](const std::string& prefix, bool cross) {
    add(prefix + "mlp_ln.weight", {s}, GGML_TYPE_F32);
    add(prefix + "mlp_ln.bias", {s}, GGML_TYPE_F32);
    add(prefix + "mlp.0.weight", {s, 4 * s}, wtype);
    add(prefix + "mlp.0.bias", {4 * s}, GGML_TYPE_F32);
    add(prefix + "mlp.2.weight", {4 * s, s}, wtype);
    add(prefix + "mlp.2.bias", {s}, GGML_TYPE_F32);
    for (std::string attention : {"attn", "cross_attn"}) {
      if (attention == "cross_attn" && !cross) continue;
      add(prefix + attention + "_ln.weight", {s}, GGML_TYPE_F32);
      add(prefix + attention + "_ln.bias", {s}, GGML_TYPE_F32);
      add(prefix + attention + ".query.weight", {s, s}, wtype);
      add(prefix + attention + ".query.bias", {s}, GGML_TYPE_F32);
      add(prefix + attention + ".key.weight", {s, s}, wtype);
      add(prefix + attention + ".value.weight", {s, s}, wtype);
      add(prefix + attention + ".value.bias", {s}, GGML_TYPE_F32);
      add(prefix + attention + ".out.weight", {s, s}, wtype);
      add(prefix + attention + ".out.bias", {s}, GGML_TYPE_F32);
    }
  };
  add("encoder.positional_embedding", {s, h.n_audio_ctx}, GGML_TYPE_F32);
  add("encoder.conv1.weight", {3, h.n_mels, s}, vtype);
  add("encoder.conv1.bias", {1, s}, GGML_TYPE_F32);
  add("encoder.conv2.weight", {3, s, s}, vtype);
  add("encoder.conv2.bias", {1, s}, GGML_TYPE_F32);
  add("encoder.ln_post.weight", {s}, GGML_TYPE_F32);
  add("encoder.ln_post.bias", {s}, GGML_TYPE_F32);
  for (int i = 0; i < h.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  add("decoder.positional_embedding", {s, h.n_text_ctx}, GGML_TYPE_F32);
  add("decoder.token_embedding.weight", {s, h.n_vocab}, wtype);
  add("decoder.ln.weight", {s}, GGML_TYPE_F32);
  add("decoder.ln.bias", {s}, GGML_TYPE_F32);
  for (int i = 0; i < h.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  return out;
}

Result<ModelHeader> check_header(ModelReader& in) {
  uint32_t magic = 0;
  if (!in.read(&magic, sizeof magic) || magic != kGgmlMagic) return make_error("not a whisper.cpp model file");
  ModelHeader h;
  for (int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                         &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!in.i32(*field)) return damaged("the header is cut short");
  }
  // 51864 English-only, 51865 multilingual, 51866 large-v3; the token ids
  // and the language table are derived from this count.
  if (h.n_vocab < 51864 || h.n_vocab > 51866) return damaged("vocabulary size " + std::to_string(h.n_vocab));
  if (h.n_audio_ctx != kAudioCtx || h.n_text_ctx != kTextCtx) return damaged("context sizes");
  if (h.n_audio_state != h.n_text_state || h.n_audio_state < 1 || h.n_audio_state > kMaxState) {
    return damaged("state size " + std::to_string(h.n_audio_state));
  }
  for (int32_t heads : {h.n_audio_head, h.n_text_head}) {
    if (heads < 1 || heads > h.n_audio_state || h.n_audio_state % heads != 0) {
      return damaged("head count " + std::to_string(heads));
    }
  }
  for (int32_t layers : {h.n_audio_layer, h.n_text_layer}) {
    if (layers < 1 || layers > kMaxLayers) return damaged("layer count " + std::to_string(layers));
  }
  if (h.n_mels != 80 && h.n_mels != 128) return damaged("mel band count " + std::to_string(h.n_mels));
  if (h.ftype < 0 || h.ftype / kQuantVersionFactor > kMaxQuantVersion ||
      !weight_type(h.ftype % kQuantVersionFactor)) {
    return damaged("unknown weight type " + std::to_string(h.ftype));
  }
  const ggml_type wtype = *weight_type(h.ftype % kQuantVersionFactor);
  if (h.n_audio_state % ggml_blck_size(wtype) != 0) return damaged("state size does not fit the weight type");
  return h;
}

Status check_model(ModelReader& in) {
  auto header = check_header(in);
  if (!header) return header.error();
  const ModelHeader& h = *header;

  int32_t n_mel = 0;
  int32_t n_fft = 0;
  if (!in.i32(n_mel) || !in.i32(n_fft)) return damaged("the mel filters are cut short");
  if (n_mel != h.n_mels || n_fft != kFftBins) return damaged("mel filter size");
  if (!in.skip(static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft) * 4)) {
    return damaged("the mel filters are cut short");
  }

  int32_t n_tokens = 0;
  if (!in.i32(n_tokens)) return damaged("the vocabulary is cut short");
  if (n_tokens < 0 || n_tokens > h.n_vocab) return damaged("vocabulary of " + std::to_string(n_tokens) + " tokens");
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t length = 0;
    if (!in.read(&length, sizeof length)) return damaged("the vocabulary is cut short");
    if (length > kMaxTokenBytes) return damaged("token " + std::to_string(i) + " is too long");
    if (!in.skip(length)) return damaged("the vocabulary is cut short");
  }

  const ggml_type wtype = *weight_type(h.ftype % kQuantVersionFactor);
  auto expected = expected_tensors(h, wtype);
  size_t seen = 0;
  while (in.remaining() > 0) {
    int32_t n_dims = 0;
    int32_t name_length = 0;
    int32_t type = 0;
    if (!in.i32(n_dims) || !in.i32(name_length) || !in.i32(type)) return damaged("a tensor header is cut short");
    if (n_dims < 1 || n_dims > 3) return damaged("a tensor has " + std::to_string(n_dims) + " dimensions");
    if (name_length < 1 || name_length > kMaxNameBytes) return damaged("a tensor name is too long");
    int64_t ne[3] = {1, 1, 1};
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t value = 0;
      if (!in.i32(value)) return damaged("a tensor header is cut short");
      ne[d] = value;
    }
    std::string name(static_cast<size_t>(name_length), '\0');
    if (!in.read(name.data(), name.size())) return damaged("a tensor name goes past the end of the file");
    auto it = expected.find(name);
    if (it == expected.end()) return damaged("unexpected tensor '" + utf8_lossy(name) + "'");
    ExpectedTensor& tensor = it->second;
    if (tensor.seen) return damaged("tensor '" + name + "' appears twice");
    tensor.seen = true;
    ++seen;
    if (!std::equal(ne, ne + 3, tensor.ne)) return damaged("tensor '" + name + "' has the wrong shape");
    if (type != tensor.type) return damaged("tensor '" + name + "' has the wrong type");
    const uint64_t bytes = static_cast<uint64_t>(ggml_row_size(tensor.type, tensor.ne[0])) *
                           static_cast<uint64_t>(tensor.ne[1]) * static_cast<uint64_t>(tensor.ne[2]);
    if (!in.skip(bytes)) return damaged("tensor '" + name + "' goes past the end of the file");
  }
  if (seen != expected.size()) {
    return damaged("the file is cut short (" + std::to_string(seen) + " of " + std::to_string(expected.size()) +
                   " tensors)");
  }
  return {};
}

}  // namespace

Result<ModelHeader> read_model_header(std::string_view bytes) {
  ModelReader in(bytes);
  return check_header(in);
}

Status check_model_bytes(std::string_view bytes) {
  ModelReader in(bytes);
  return check_model(in);
}

Status check_model_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return make_error("could not open " + path.string() + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_error(path.string() + " is not a regular file");
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return make_error("could not open " + path.string() + ": " + std::strerror(errno));
  }
  ModelReader in(file, static_cast<uint64_t>(info.st_size));
  Status status = check_model(in);
  std::fclose(file);
  return status;
}

// ---------------------------------------------------------------- recogniser

namespace {

struct ModelCache {
  std::mutex mutex;
  std::string id;
  ModelHandle handle;
};

ModelCache& model_cache() {
  static ModelCache* cache = new ModelCache;
  return *cache;
}

std::mutex& inference_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

void discard_log(ggml_log_level, const char*, void*) {}

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Error load_error(const std::string& reason) {
  return make_error("Could not load the speech model (" + reason +
                    "). Try downloading it again in Settings.");
}

}  // namespace

void silence_library_logs() {
  whisper_log_set(discard_log, nullptr);
  ggml_log_set(discard_log, nullptr);
}

Result<ModelHandle> load_model(const fs::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) return make_error("model path is not valid UTF-8");
  if (auto zero = native.find('\0'); zero != std::string::npos) {
    return load_error("A null byte was detected in a user-provided string. Index: " + std::to_string(zero));
  }
  // whisper.cpp trusts the file's fields; a damaged one would abort the
  // process (a start-up preload would then crash at every start).
  if (auto checked = check_model_file(path); !checked) return load_error(checked.error().message);
  // The processor code is loaded on the first model, not at start-up.
  if (auto backend = load_cpu_backend(); !backend) return backend.error();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = 134217728;
  whisper_context* context = nullptr;
  try {
    context = whisper_init_from_file_with_params_no_state(native.c_str(), params);
  } catch (const std::bad_alloc&) {
    return make_error(kOutOfMemoryMessage);
  } catch (const std::exception& error) {
    return load_error(error.what());
  }
  if (!context) return load_error("Failed to create a new whisper context.");
  return ModelHandle(context, whisper_free);
}

Result<ModelHandle> get_model(const std::string& id) {
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.handle && cache.id == id) return cache.handle;
  auto path = model_path(id);
  if (!path) return path.error();
  std::error_code ec;
  if (!fs::exists(*path, ec)) return make_error(kModelMissingMessage);
  // Without processor code no model loads: no fallback to "base" either.
  if (auto backend = load_cpu_backend(); !backend) return backend.error();
  // Release the previous model before loading: never two in the cache.
  cache.handle.reset();
  cache.id.clear();
  auto loaded = load_model(*path);
  if (!loaded) {
    auto base = model_path("base");
    if (id == "base" || !base || !fs::exists(*base, ec)) return loaded.error();
    log_line(kTag, id + " failed to load (" + loaded.error().message + "); using base");
    loaded = load_model(*base);
    if (!loaded) return loaded.error();
  }
  cache.id = id;
  cache.handle = *loaded;
  return cache.handle;
}

void preload(const std::string& id) {
  if (!is_model_downloaded(id)) return;
  auto model = get_model(id);
  if (!model) log_line(kTag, "preload failed: " + model.error().message);
}

void evict(const std::string& id) {
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.id == id) {
    cache.handle.reset();
    cache.id.clear();
  }
}

void unload() {
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  cache.handle.reset();
  cache.id.clear();
}

std::optional<std::string> cached_model_id() {
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.handle) return std::nullopt;
  return cache.id;
}

std::unique_lock<std::mutex> lock_inference_for_test() { return std::unique_lock(inference_mutex()); }

namespace {

struct StateCounter {
  std::mutex mutex;
  StateCount count;
};

StateCounter& state_counter() {
  static StateCounter* counter = new StateCounter;
  return *counter;
}

void free_counted_state(whisper_state* state) {
  whisper_free_state(state);
  auto& counter = state_counter();
  std::lock_guard lock(counter.mutex);
  --counter.count.live;
}

using StateHandle = std::unique_ptr<whisper_state, void (*)(whisper_state*)>;

StateHandle new_counted_state(whisper_context* context) {
  StateHandle state(whisper_init_state(context), free_counted_state);
  if (state) {
    auto& counter = state_counter();
    std::lock_guard lock(counter.mutex);
    counter.count.peak = std::max(counter.count.peak, ++counter.count.live);
    ++counter.count.made;
  } else {
    state.release();
  }
  return state;
}

// The state the last pass used, kept only for a pass already waiting for
// the lock: the pieces of a long recording share one state instead of each
// allocating and freeing its own. Guarded by the inference lock.
struct StateSlot {
  ModelHandle model;
  StateHandle state{nullptr, free_counted_state};
};

StateSlot& state_slot() {
  static StateSlot* slot = new StateSlot;
  return *slot;
}

std::atomic<int>& passes_waiting() {
  static std::atomic<int> waiting{0};
  return waiting;
}

std::atomic<int>& state_holds() {
  static std::atomic<int> holds{0};
  return holds;
}

bool keep_state() { return passes_waiting().load() > 0 || state_holds().load() > 0; }

void free_unheld_state() {
  std::lock_guard lock(inference_mutex());
  if (keep_state()) return;
  StateSlot& slot = state_slot();
  slot.state.reset();
  slot.model.reset();
}

void release_state_hold() {
  if (state_holds().fetch_sub(1) != 1) return;
  try {
    (void)spawn_blocking([](const CancelToken&) {
      free_unheld_state();
      return true;
    });
  } catch (...) {
    // No thread to spare: the next pass finds no hold and frees it.
  }
}

}  // namespace

StateHold hold_whisper_state() {
  state_holds().fetch_add(1);
  return StateHold(new char(0), [](char* token) {
    delete token;
    release_state_hold();
  });
}

void prepare_whisper_state(const std::string& model_id) {
  if (state_holds().load() == 0) return;
  auto model = get_model(model_id);
  if (!model) return;  // the pass reports it
  try {
    std::lock_guard lock(inference_mutex());
    if (state_holds().load() == 0) return;
    StateSlot& slot = state_slot();
    if (slot.state && slot.model == *model) return;
    slot.state.reset();
    slot.model.reset();
    slot.state = new_counted_state(model->get());
    if (slot.state) slot.model = *model;
  } catch (const std::bad_alloc&) {
    // The pass tries again and reports it.
  }
}

StateCount whisper_state_count() {
  auto& counter = state_counter();
  std::lock_guard lock(counter.mutex);
  StateCount count = counter.count;
  count.waiting = passes_waiting().load();
  return count;
}

void reset_whisper_state_peak() {
  auto& counter = state_counter();
  std::lock_guard lock(counter.mutex);
  counter.count.peak = counter.count.live;
  counter.count.made = 0;
}

std::string whisper_language(std::string_view language) {
  std::string lowered = lower_case(trim_white_space(language));
  if (lowered.empty() || lowered == "auto" || lowered == "multi" || lowered == "unknown") return "auto";
  return lowered.substr(0, lowered.find_first_of("_-"));
}

std::optional<std::string> initial_prompt(const std::vector<std::string>& vocabulary) {
  std::string prompt;
  for (const auto& word : vocabulary) {
    auto trimmed = trim_white_space(word);
    if (trimmed.empty()) continue;
    if (!prompt.empty()) prompt += ", ";
    prompt += trimmed;
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

int fast_audio_ctx(size_t n_samples) {
  const double frames = std::ceil(static_cast<double>(n_samples) / 16000.0 * 50.0 + 256.0);
  return frames >= 1500.0 ? 1500 : static_cast<int>(frames);
}

int choose_inference_threads(const CpuFigures& figures) {
  const int cores = figures.allowed > 0 ? figures.allowed : figures.online;
  if (cores <= 0) return 4;
  const int most = std::min(cores, 8);
  // Load unknown: one core left to the rest of the desktop.
  if (figures.runnable < 0) return std::clamp(cores - 1, 1, most);
  int others = std::max(figures.runnable - 1, 0);
  // Threads runnable on cores this one may not use are spread over all of
  // them; only this share competes with the pass.
  if (figures.online > cores) others = (others * cores + figures.online / 2) / figures.online;
  return std::clamp(cores - others, 1, most);
}

CpuFigures read_cpu_figures() {
  CpuFigures figures;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) figures.allowed = CPU_COUNT(&allowed);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  figures.online = online > 0 ? static_cast<int>(online) : 0;
  // The fourth field, "runnable/total", is the scheduler's count at this
  // instant (the load averages lag by a minute).
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got > 0) {
      text[got] = '\0';
      double one = 0, five = 0, fifteen = 0;
      int runnable = 0, total = 0;
      if (std::sscanf(text, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &runnable, &total) == 5 && runnable > 0) {
        figures.runnable = runnable;
      }
    }
  }
  return figures;
}

int inference_threads() { return choose_inference_threads(read_cpu_figures()); }

Result<std::string> join_segments(const std::vector<RawSegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (segment.no_speech_prob > kNoSpeechLimit) continue;
    if (!segment.text) return make_error("Whisper returned a null pointer.");
    std::string decoded = utf8_lossy(segment.text);
    std::string_view text = trim_white_space(decoded);
    if (text.empty()) continue;
    const bool parenthesised = text.front() == '(' && text.back() == ')';
    const bool bracketed = text.front() == '[' && text.back() == ']';
    if (parenthesised || bracketed) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return std::string(trim_white_space(out));
}

std::vector<std::string> repetition_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    // Skip white space, then take everything up to the next white space.
    int32_t start = i;
    UChar32 c;
    int32_t next = i;
    U8_NEXT(s, next, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      i = next;
      continue;
    }
    int32_t end = next;
    while (end < length) {
      int32_t after = end;
      U8_NEXT(s, after, length, c);
      if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
      end = after;
    }
    i = end;
    // Strip what is not a letter or digit at both ends.
    int32_t word_begin = start;
    while (word_begin < end) {
      int32_t after = word_begin;
      U8_NEXT(s, after, end, c);
      if (c >= 0 && is_alphanumeric(c)) break;
      word_begin = after;
    }
    int32_t word_end = end;
    while (word_end > word_begin) {
      int32_t before = word_end;
      U8_PREV(s, word_begin, before, c);
      if (c >= 0 && is_alphanumeric(c)) break;
      word_end = before;
    }
    if (word_end > word_begin) {
      std::string word = lower_case(text.substr(static_cast<size_t>(word_begin),
                                                static_cast<size_t>(word_end - word_begin)));
      if (!word.empty()) words.push_back(std::move(word));
    }
  }
  return words;
}

bool has_repetition_loop(std::string_view text) {
  const auto words = repetition_words(text);
  const size_t n = words.size();
  if (n < 6) return false;
  for (size_t run = 3; run <= n / 2; ++run) {
    for (size_t i = 0; i + 2 * run <= n; ++i) {
      if (std::equal(words.begin() + static_cast<std::ptrdiff_t>(i),
                     words.begin() + static_cast<std::ptrdiff_t>(i + run),
                     words.begin() + static_cast<std::ptrdiff_t>(i + run))) {
        return true;
      }
    }
  }
  return false;
}

Result<std::string> run_two_passes(const PassFn& pass) {
  auto fast = pass(true);
  if (!fast) return fast;
  if (!has_repetition_loop(*fast)) return fast;
  log_line(kTag, "repeated words in the fast pass; transcribing again at full size");
  return pass(false);
}

Result<PassOutcome> run_pass(const std::string& model_id, std::span<const float> samples,
                             const std::string& language, const std::vector<std::string>& vocabulary,
                             const PassOptions& options) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  try {
    std::vector<float> audio(samples.begin(), samples.end());
    if (audio.size() < kMinPassSamples) audio.resize(kMinPassSamples, 0.0f);
    auto model = get_model(model_id);
    if (!model) return model.error();

    const std::string lang = whisper_language(language);
    const bool detecting = lang == "auto";
    const std::optional<std::string> prompt = initial_prompt(vocabulary);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.language = lang.c_str();
    params.initial_prompt = prompt ? prompt->c_str() : nullptr;
    // Detection runs at this context too (see scripts/patches), and its
    // encoding is the one the transcription uses.
    params.audio_ctx = options.fast ? fast_audio_ctx(audio.size()) : 0;

    // The encoder-begin call comes after the spectrogram (and detection);
    // the first abort check comes right after the first encoding.
    struct Marks {
      Clock::time_point encoder_begin{};
      Clock::time_point encoded{};
    } marks;
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
      auto* m = static_cast<Marks*>(data);
      if (m->encoder_begin == Clock::time_point{}) m->encoder_begin = Clock::now();
      return true;
    };
    params.encoder_begin_callback_user_data = &marks;
    params.abort_callback = [](void* data) {
      auto* m = static_cast<Marks*>(data);
      if (m->encoded == Clock::time_point{}) m->encoded = Clock::now();
      return false;
    };
    params.abort_callback_user_data = &marks;

    PassOutcome outcome;
    const auto asked = Clock::now();
    passes_waiting().fetch_add(1);
    std::unique_lock lock(inference_mutex());
    passes_waiting().fetch_sub(1);
    const auto admitted = Clock::now();
    // Chosen now, from what is free once this pass may run.
    params.n_threads = options.threads > 0 ? options.threads : inference_threads();
    outcome.threads = params.n_threads;
    // The state (tens to hundreds of MB) is made only once this piece may
    // run, or taken over from the pass before it.
    StateSlot& slot = state_slot();
    StateHandle state = std::move(slot.state);
    const ModelHandle state_model = std::move(slot.model);
    if (state && state_model != *model) state.reset();
    if (!state) state = new_counted_state(model->get());
    if (!state) return make_error(kOutOfMemoryMessage);
    const auto ready = Clock::now();
    const int code = whisper_full_with_state(model->get(), state.get(), params, audio.data(),
                                             static_cast<int>(audio.size()));
    const auto done = Clock::now();
    if (code != 0) {
      std::string reason;
      switch (code) {
        case -1: reason = "Failed to calculate the spectrogram for some reason."; break;
        case 7: reason = "Failed to run the encoder."; break;
        case 8: reason = "Failed to run the decoder."; break;
        default:
          reason = "Generic whisper error. Varies depending on the function. Error code: " +
                   std::to_string(code);
      }
      return make_error("speech recognition failed: " + reason);
    }
    const int count = whisper_full_n_segments_from_state(state.get());
    std::vector<RawSegment> segments;
    segments.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
      segments.push_back({whisper_full_get_segment_text_from_state(state.get(), i),
                          whisper_full_get_segment_no_speech_prob_from_state(state.get(), i)});
    }
    auto text = join_segments(segments);
    if (!text) return text.error();
    outcome.text = std::move(*text);
    const char* heard = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    outcome.language = heard ? heard : "";

    PassTimes& times = outcome.times;
    times.wait_ms = ms(asked, admitted);
    times.state_ms = ms(admitted, ready);
    const auto begin = marks.encoder_begin == Clock::time_point{} ? done : marks.encoder_begin;
    times.mel_ms = ms(ready, begin);
    if (!detecting && marks.encoded != Clock::time_point{}) {
      times.encode_ms = ms(begin, marks.encoded);
      times.decode_ms = ms(marks.encoded, done);
    } else {
      times.decode_ms = ms(begin, done);
    }

    // A pass already waiting (the next piece of a long recording) or the
    // next utterance of an open dictation takes the state over; otherwise it
    // goes, so an idle program holds none.
    if (keep_state()) {
      slot.state = std::move(state);
      slot.model = *model;
    }
    return outcome;
  } catch (const std::bad_alloc&) {
    return make_error(kOutOfMemoryMessage);
  }
}

Result<std::string> transcribe_pass(const std::string& model_id, std::span<const float> samples,
                                    const std::string& language,
                                    const std::vector<std::string>& vocabulary, bool fast) {
  auto outcome = run_pass(model_id, samples, language, vocabulary, PassOptions{fast, 0});
  if (!outcome) return outcome.error();
  return std::move(outcome->text);
}

Result<std::string> transcribe(const std::string& model_id, std::span<const float> samples,
                               const std::string& language, const std::vector<std::string>& vocabulary) {
  return run_two_passes([&](bool fast) {
    return transcribe_pass(model_id, samples, language, vocabulary, fast);
  });
}

// ---------------------------------------------------------------- preload rule

std::optional<std::string> preload_target(const Settings& settings) {
  if (settings.stt_provider == Provider::Sarvam) {
    if (!trim_white_space(settings.sarvam_api_key).empty()) {
      if (usage_status().available) return std::nullopt;
    } else if (!is_model_downloaded(effective_local_model(settings))) {
      return std::nullopt;
    }
  }
  return effective_local_model(settings);
}

bool apply_preload_rule(const Settings& settings) {
  auto target = preload_target(settings);
  if (!target) return false;
  std::thread([id = std::move(*target)] { preload(id); }).detach();
  return true;
}

// ---------------------------------------------------------------- downloads

namespace {

std::atomic<bool>& download_guard() {
  static std::atomic<bool> guard{false};
  return guard;
}

// The running download, for cancel_download.
struct RunningDownload {
  std::mutex mutex;
  std::string id;
  std::optional<CancelToken> token;
};

RunningDownload& running_download() {
  static RunningDownload running;
  return running;
}

std::string progress_payload(const std::string& id, uint64_t downloaded, uint64_t total) {
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id;
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  return payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string errno_text(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

Result<std::string> model_repo_url() {
  static const Result<std::string> base = []() -> Result<std::string> {
    const char* value = std::getenv("PARLOO_MODEL_REPO_URL");
    auto override = loopback_override("PARLOO_MODEL_REPO_URL",
                                      value ? std::optional<std::string>(value) : std::nullopt);
    if (!override) return override.error();
    return override->value_or(kModelRepoUrl);
  }();
  return base;
}

Result<std::string> model_download_url(std::string_view id) {
  auto base = model_repo_url();
  if (!base) return base.error();
  return *base + "/resolve/main/ggml-" + std::string(id) + ".bin";
}

SizeClass size_class(const CatalogueEntry& entry) {
  const uint64_t stated = static_cast<uint64_t>(entry.size_mb) * kMebibyte;
  return {stated / 2, stated * 2};
}

namespace {

const CatalogueEntry& catalogue_entry(std::string_view id) {
  for (const auto& entry : model_catalogue()) {
    if (entry.id == id) return entry;
  }
  return model_catalogue().front();  // callers check the id first
}

// The temporary file, created afresh: whatever stood at its name (an
// earlier attempt, or a link pointing elsewhere) is removed, never written
// through.
Result<std::FILE*> create_part_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return make_error(errno_text("Could not replace", path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(errno_text("Could not create", path, errno));
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    int error = errno;
    ::close(fd);
    return make_error(errno_text("Could not create", path, error));
  }
  return file;
}

Error incomplete(uint64_t written, uint64_t total) {
  return make_error("Download was incomplete (" + std::to_string(written) + " of " + std::to_string(total) +
                    " bytes); please try again");
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + kMebibyte / 2) / kMebibyte) + " MB"; }

// SHA-1 over a stream of chunks (OpenSSL's libcrypto).
class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
  }
  ~Sha1() { EVP_MD_CTX_free(context_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void add(std::string_view bytes) {
    if (context_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
  }
  // Empty when the library failed (never equal to a checksum).
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

// Beside the model file: "<file>.download.lock", held by the process that
// downloads it, and "<file>.download.cancel", which asks that process to stop.
fs::path download_lock_base(const fs::path& dir, std::string_view id) {
  fs::path base = file_for(dir, id);
  base += ".download";
  return base;
}

fs::path cancel_request_path(const fs::path& dir, std::string_view id) {
  fs::path path = download_lock_base(dir, id);
  path += ".cancel";
  return path;
}

// While a download runs, looks for a cancel request from another process
// every 100 ms and cancels the download's token when one comes.
class CancelRequestWatch {
 public:
  CancelRequestWatch(fs::path request, CancelToken token)
      : thread_([this, request = std::move(request), token]() mutable {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            if (::unlink(request.c_str()) == 0) token.cancel();
            stopping_.wait_for(lock, std::chrono::milliseconds(100));
          }
        }) {}
  ~CancelRequestWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopping_.notify_all();
    thread_.join();
  }
  CancelRequestWatch(const CancelRequestWatch&) = delete;
  CancelRequestWatch& operator=(const CancelRequestWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha1;
  sha1.add(bytes);
  return sha1.hex();
}

std::optional<std::string> expected_model_sha1(std::string_view id) {
  if (!is_catalogue_model(id)) return std::nullopt;
  auto repo = model_repo_url();
  if (!repo || *repo == kModelRepoUrl) return std::string(catalogue_entry(id).sha1);
  // A loopback repository serves the tests' own files.
  const char* listed = std::getenv("PARLOO_MODEL_SHA1");
  std::string_view rest = listed ? listed : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == id) {
      return std::string(item.substr(equals + 1));
    }
  }
  return std::nullopt;
}

Status download_model(const HttpClient& client, const std::string& id, const EventEmitter& emit) {
  if (!is_catalogue_model(id)) return make_error("Unknown model '" + id + "'");
  if (is_model_downloaded(id)) return {};
  if (download_guard().exchange(true)) return make_error("A download is already in progress");
  CancelToken token;
  {
    std::lock_guard lock(running_download().mutex);
    running_download().id = id;
    running_download().token = token;
  }
  struct ClearGuard {
    ~ClearGuard() {
      {
        std::lock_guard lock(running_download().mutex);
        running_download().id.clear();
        running_download().token.reset();
      }
      download_guard().store(false);
    }
  } clear_guard;

  auto url = model_download_url(id);
  if (!url) return url.error();
  auto dir = models_dir();
  if (!dir) return make_error(kModelsDirNotSet);
  const fs::path final_path = file_for(*dir, id);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return make_error("Could not create " + dir->string() + ": " + ec.message());
  // One download of a model at a time across processes too: the temporary
  // file belongs to whoever holds the lock.
  auto locked = FileLock::try_acquire(download_lock_base(*dir, id));
  if (!locked) return locked.error();
  if (!*locked) return make_error("A download is already in progress");
  const FileLock held = std::move(**locked);
  if (is_model_downloaded(id)) return {};  // another process just finished it
  const fs::path cancel_request = cancel_request_path(*dir, id);
  ::unlink(cancel_request.c_str());  // meant for a download that has ended
  const CancelRequestWatch watch(cancel_request, token);
  const std::optional<std::string> wanted_sha1 = expected_model_sha1(id);
  Sha1 sha1;
  fs::path part_path = final_path;
  part_path.replace_extension("part");
  const SizeClass expected = size_class(catalogue_entry(id));

  std::FILE* file = nullptr;
  uint64_t written = 0;
  uint64_t last_reported = 0;
  uint64_t total = 0;
  auto send = [&](uint64_t downloaded, uint64_t announced) {
    if (emit) emit("model-download", "", progress_payload(id, downloaded, announced));
  };
  // Every failure after the temporary file exists removes it.
  auto discard = [&](Error error) -> Status {
    if (file) std::fclose(file);
    file = nullptr;
    ::unlink(part_path.c_str());
    return error;
  };

  StreamSink sink;
  sink.on_response = [&](long status, std::optional<uint64_t> announced) -> Status {
    // Only the file itself counts: no redirect left unfollowed, no empty
    // or cached answer.
    if (status != 200) {
      std::string phrase(http_reason_phrase(status));
      return make_error("The model download failed: the server answered " + std::to_string(status) +
                        (phrase.empty() ? "" : " " + phrase));
    }
    total = announced.value_or(0);
    if (total > expected.max_bytes) {
      return make_error("The model download failed: the server announced " + megabytes(total) +
                        ", far more than this model's size");
    }
    auto created = create_part_file(part_path);
    if (!created) return created.error();
    file = *created;
    std::setvbuf(file, nullptr, _IOFBF, kDownloadBuffer);
    return {};
  };
  bool write_failed = false;
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    if (written + chunk.size() > expected.max_bytes) {
      write_failed = true;
      return make_error("The model download failed: the server sent more than " +
                        megabytes(expected.max_bytes) + ", far more than this model's size");
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      write_failed = true;
      return make_error(errno_text("Could not write", part_path, errno));
    }
    written += chunk.size();
    sha1.add(chunk);
    if (written - last_reported > kProgressStep) {
      last_reported = written;
      send(written, total);
    }
    return {};
  };

  HttpRequest request;
  request.url = *url;
  request.cancel = token;
  Status fetched = client.get_stream(request, sink);
  if (token.cancelled()) return file ? discard(make_error(kDownloadCancelled)) : make_error(kDownloadCancelled);
  if (!fetched && file && !write_failed && total != 0 && written < total) {
    return discard(incomplete(written, total));
  }
  if (!fetched) return file ? discard(fetched.error()) : fetched;
  if (std::fflush(file) != 0) return discard(make_error(errno_text("Could not write", part_path, errno)));
  int closed = std::fclose(file);
  int close_error = errno;
  file = nullptr;
  if (closed != 0) return discard(make_error(errno_text("Could not write", part_path, close_error)));
  if (total != 0 && written != total) return discard(incomplete(written, total));
  if (total == 0 && (written < expected.min_bytes || written > expected.max_bytes)) {
    return discard(make_error("Download was incomplete (" + std::to_string(written) +
                              " bytes, the model is about " + megabytes(expected.min_bytes * 2) +
                              "); please try again"));
  }
  if (auto checked = check_model_file(part_path); !checked) {
    return discard(make_error("The downloaded file is not a usable model (" + checked.error().message +
                              "); please try again"));
  }
  // A file damaged on the way (or altered at the source) is well formed but
  // not the published one.
  if (wanted_sha1 && sha1.hex() != *wanted_sha1) {
    return discard(make_error("The downloaded model is damaged: its SHA-1 checksum does not match the "
                              "published one; please try again"));
  }
  fs::rename(part_path, final_path, ec);
  if (ec) return make_error("Could not rename " + part_path.string() + ": " + ec.message());
  send(written, written);
  return {};
}

Status cancel_download(const std::string& id) {
  if (!is_catalogue_model(id)) return make_error("Unknown model '" + id + "'");
  {
    auto& running = running_download();
    std::lock_guard lock(running.mutex);
    if (running.token && running.id == id) {
      running.token->cancel();
      return {};
    }
  }
  const Error not_running = make_error("No download of '" + id + "' is running");
  auto dir = models_dir();
  if (!dir) return not_running;
  const fs::path lock_base = download_lock_base(*dir, id);
  fs::path lock_file = lock_base;
  lock_file += ".lock";
  std::error_code ec;
  if (!fs::exists(lock_file, ec)) return not_running;
  auto locked = FileLock::try_acquire(lock_base);
  if (!locked) return locked.error();
  if (*locked) return not_running;
  // Another process downloads it: ask it to stop, and wait until it has
  // (its lock goes with its partial file).
  const fs::path request = cancel_request_path(*dir, id);
  int fd = ::open(request.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text("Could not ask the download to stop: could not create", request, errno));
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto free = FileLock::try_acquire(lock_base);
    if (free && *free) return {};
  }
  ::unlink(request.c_str());
  return make_error("The download of '" + id + "' did not stop");
}

Status delete_model(const std::string& id) {
  if (!is_catalogue_model(id)) return make_error("Unknown model '" + id + "'");
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.id == id) {
    cache.handle.reset();
    cache.id.clear();
  }
  auto dir = models_dir();
  if (!dir) return make_error(kModelsDirNotSet);
  const fs::path path = file_for(*dir, id);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return make_error("Could not delete " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace parloo
