// The models directory, the model files in it, and the check of a model
// file's structure before whisper.cpp reads it.
#include "recognition/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/text.h"
#include "recognition/whisper_model.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

// The path stays empty until set_models_dir fills it, and the mutex is held for each access to it.
struct ModelsDir {
  std::mutex mutex;
  std::optional<fs::path> path;
};

// The cell is allocated once and never freed, so no destructor runs at exit and a thread still
// running then can lock the mutex.
ModelsDir& models_dir_cell() {
  static ModelsDir* cell = new ModelsDir;
  return *cell;
}

// Ids name a file inside the models directory, never a path elsewhere.
bool is_plain_id(std::string_view id) {
  // The slash is what matters: an id such as "a/../../x" would turn into "ggml-a/../../x.bin" and
  // leave the directory.
  return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

}  // namespace

// Builds the name without checking the id: "base.en" gives "ggml-base.en.bin". model_path checks
// the id before it calls this.
fs::path model_file_in(const fs::path& dir, std::string_view id) {
  return dir / ("ggml-" + std::string(id) + ".bin");
}

// Test and assignment happen under one lock, so when two threads race, exactly one gets true and
// its directory stays.
bool set_models_dir(fs::path dir) {
  auto& cell = models_dir_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.path) return false;
  cell.path = std::move(dir);
  return true;
}

// Hands out a copy, so the caller can use the path after the lock is released.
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

// Doesn't touch the disk: a path comes back whether or not the file exists. The directory is
// tested first, so before start-up has set it even a bad id gets kModelsDirNotSet.
Result<fs::path> model_path(std::string_view id) {
  auto dir = models_dir();
  if (!dir) return make_error(kModelsDirNotSet);
  if (!is_plain_id(id)) return make_error("Unknown model '" + std::string(id) + "'");
  return model_file_in(*dir, id);
}

bool is_model_downloaded(std::string_view id) {
  // The system call would stop at a NUL and look up a shorter name than the id asked for.
  if (id.find('\0') != std::string_view::npos) return false;
  auto path = model_path(id);
  if (!path) return false;
  std::error_code ec;
  // Presence only, without a look at the contents. The link itself is examined, so a dangling
  // symlink counts as downloaded, while a lookup error such as a denied permission counts as not
  // downloaded.
  return fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
}

namespace {

// Reads a model sequentially from memory or from a file.
class ModelReader {
 public:
  // Only the view is kept, so the bytes must outlive the reader.
  explicit ModelReader(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  // The caller keeps ownership of the file and closes it; the file must stand at its start,
  // because position_ begins at 0.
  ModelReader(std::FILE* file, uint64_t size) : file_(file), size_(size) {}

  uint64_t remaining() const { return size_ - position_; }

  bool read(void* out, size_t n) {
    // Comparing with what remains avoids computing position_ + n, which could wrap for a huge n.
    if (n > remaining()) return false;
    if (file_) {
      if (std::fread(out, 1, n, file_) != n) return false;
    } else {
      std::memcpy(out, bytes_.data() + position_, n);
    }
    position_ += n;
    return true;
  }
  // Takes the four bytes in the host's byte order, without conversion.
  bool i32(int32_t& out) { return read(&out, sizeof out); }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    // Seeking beyond the end of a file succeeds, so the check against the remaining size above is
    // what catches truncated data.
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
// The header's ftype packs two numbers: 2008 is quantization version 2 (2008 / 1000) and file type
// 8 (2008 % 1000).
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

// Unused dimensions stay 1, so shapes of one, two or three dimensions can be compared over all
// three entries.
struct ExpectedTensor {
  int64_t ne[3] = {1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
  bool seen = false;
};

// Every tensor whisper_model_load creates for these hyper-parameters, with
// its shape (ggml order) and type.
std::map<std::string, ExpectedTensor> expected_tensors(const ModelHeader& h, ggml_type wtype) {
  // Convolution kernels are not quantized: they are F32 in an F32 model and F16 for each other
  // weight type.
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int64_t s = h.n_audio_state;
  std::map<std::string, ExpectedTensor> out;
  // The shape list must hold at most three values, since the copy into ne has no bound of its own.
  auto add = [&](const std::string& name, std::initializer_list<int64_t> ne, ggml_type type) {
    ExpectedTensor tensor;
    std::copy(ne.begin(), ne.end(), tensor.ne);
    tensor.type = type;
    out.emplace(name, tensor);
  };
  // Adds 15 tensors for an encoder block and 24 for a decoder block, whose cross-attention brings
  // 9 more. The key projection has no bias. With the 11 tensors outside the blocks, 4 encoder and
  // 4 decoder layers give 11 + 60 + 96 = 167.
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

// Leaves the reader just after the header, where check_model goes on with the mel filters. The
// limits set here keep the later arithmetic and the size of the tensor map bounded.
Result<ModelHeader> check_header(ModelReader& in) {
  uint32_t magic = 0;
  if (!in.read(&magic, sizeof magic) || magic != kGgmlMagic) return make_error("not a whisper.cpp model file");
  ModelHeader h;
  // The order of this list is the order of the fields in the file; changing it would assign values
  // to the wrong fields.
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
    // The lower bound comes first so the remainder never divides by zero. A state size of 384
    // passes with 6 heads (64 each) and fails with 5.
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
  // Quantized rows consist of whole blocks, and ggml_row_size needs that to hold. A state size of
  // 384 fits blocks of 32 values but not blocks of 256.
  if (h.n_audio_state % ggml_blck_size(wtype) != 0) return damaged("state size does not fit the weight type");
  return h;
}

// Walks the file front to back (header, mel filters, vocabulary, tensors) and stops at the first
// fault. Tensor data is skipped, so its values are not examined.
Status check_model(ModelReader& in) {
  auto header = check_header(in);
  if (!header) return header.error();
  const ModelHeader& h = *header;

  int32_t n_mel = 0;
  int32_t n_fft = 0;
  if (!in.i32(n_mel) || !in.i32(n_fft)) return damaged("the mel filters are cut short");
  if (n_mel != h.n_mels || n_fft != kFftBins) return damaged("mel filter size");
  // Four bytes per filter value: 80 bands of 201 bins take 64320 bytes.
  if (!in.skip(static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft) * 4)) {
    return damaged("the mel filters are cut short");
  }

  int32_t n_tokens = 0;
  if (!in.i32(n_tokens)) return damaged("the vocabulary is cut short");
  // Fewer tokens than the header's vocabulary size are accepted; more are not.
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
  // The tensor list has no count of its own, so it runs to the exact end of the file. Stray
  // trailing bytes are parsed as another tensor and refused.
  while (in.remaining() > 0) {
    int32_t n_dims = 0;
    int32_t name_length = 0;
    int32_t type = 0;
    if (!in.i32(n_dims) || !in.i32(name_length) || !in.i32(type)) return damaged("a tensor header is cut short");
    // Keeps the loop below inside the three entries of ne.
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
    // The name comes straight from the file and may not be valid UTF-8, hence the conversion. The
    // later messages use it as it is, since by then it equals a known name.
    if (it == expected.end()) return damaged("unexpected tensor '" + utf8_lossy(name) + "'");
    ExpectedTensor& tensor = it->second;
    if (tensor.seen) return damaged("tensor '" + name + "' appears twice");
    tensor.seen = true;
    ++seen;
    // Missing dimensions count as 1, so {384} and {384, 1} are equal. Zero or negative sizes fail
    // here too.
    if (!std::equal(ne, ne + 3, tensor.ne)) return damaged("tensor '" + name + "' has the wrong shape");
    if (type != tensor.type) return damaged("tensor '" + name + "' has the wrong type");
    // Computed from the expected shape and type, not the file's numbers. An F16 tensor of 384 by
    // 384 takes 768 * 384 = 294912 bytes.
    const uint64_t bytes = static_cast<uint64_t>(ggml_row_size(tensor.type, tensor.ne[0])) *
                           static_cast<uint64_t>(tensor.ne[1]) * static_cast<uint64_t>(tensor.ne[2]);
    if (!in.skip(bytes)) return damaged("tensor '" + name + "' goes past the end of the file");
  }
  // Unknown and repeated names were refused above, so equal counts mean that no expected tensor is
  // absent.
  if (seen != expected.size()) {
    return damaged("the file is cut short (" + std::to_string(seen) + " of " + std::to_string(expected.size()) +
                   " tensors)");
  }
  return {};
}

}  // namespace

// Checks the header alone; the filters, vocabulary and tensors are not looked at.
Result<ModelHeader> read_model_header(std::string_view bytes) {
  ModelReader in(bytes);
  return check_header(in);
}

Status check_model_bytes(std::string_view bytes) {
  ModelReader in(bytes);
  return check_model(in);
}

Status check_model_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check below then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return make_error("could not open " + path.string() + ": " + std::strerror(errno));
  struct stat info {};
  // Asking the open descriptor rather than the path ties the type and size to the very file that
  // is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_error(path.string() + " is not a regular file");
  }
  // From here the stream owns the descriptor, so fclose closes both; only when fdopen fails must
  // it be closed directly.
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

}  // namespace parloo
