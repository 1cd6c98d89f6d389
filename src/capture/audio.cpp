#include "capture/audio.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace parloo {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

bool sample_format_supported(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 ||
         format == SampleFormat::U16 || format == SampleFormat::I32;
}

namespace {

template <class S>
void mix(std::span<const S> in, unsigned channels, std::vector<float>& out) {
  out.clear();
  if (channels == 0) return;
  const size_t n = in.size();
  const float divisor = static_cast<float>(channels);
  if (channels == 1) {
    for (size_t i = 0; i < n; ++i) out.push_back(sample_to_float(in[i]));
    return;
  }
  size_t i = 0;
  if (channels == 2) {
    for (; i + 2 <= n; i += 2) {
      out.push_back((sample_to_float(in[i]) + sample_to_float(in[i + 1])) / divisor);
    }
  } else {
    for (; i + channels <= n; i += channels) {
      float sum = 0.0f;
      for (unsigned c = 0; c < channels; ++c) sum += sample_to_float(in[i + c]);
      out.push_back(sum / divisor);
    }
  }
  if (i < n) {
    float sum = 0.0f;
    for (; i < n; ++i) sum += sample_to_float(in[i]);
    out.push_back(sum / divisor);
  }
}

}  // namespace

void mix_to_mono(std::span<const float> in, unsigned channels, std::vector<float>& out) {
  mix(in, channels, out);
}
void mix_to_mono(std::span<const int16_t> in, unsigned channels, std::vector<float>& out) {
  mix(in, channels, out);
}
void mix_to_mono(std::span<const uint16_t> in, unsigned channels, std::vector<float>& out) {
  mix(in, channels, out);
}
void mix_to_mono(std::span<const int32_t> in, unsigned channels, std::vector<float>& out) {
  mix(in, channels, out);
}

void LinearResampler::process(std::span<const float> x, std::vector<float>& out) {
  out.clear();
  const size_t m = x.size();
  if (m == 0) return;
  const double end = static_cast<double>(m);
  while (position < end) {
    const double whole = std::floor(position);
    const size_t i = static_cast<size_t>(whole);
    const float a = i > 0 ? x[i - 1] : previous;
    const float b = x[i];
    const float f = static_cast<float>(position - whole);
    out.push_back(a + (b - a) * f);
    position += step;
  }
  position -= end;
  previous = x[m - 1];
}

float rms_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

ChunkConverter::ChunkConverter(unsigned channels, double device_rate,
                               std::shared_ptr<LevelCell> level, CaptureSink sink)
    : channels_(channels),
      resampler_(device_rate),
      level_(std::move(level)),
      sink_(std::move(sink)) {}

void ChunkConverter::push(std::span<const float> in) {
  mix_to_mono(in, channels_, mono_);
  deliver();
}
void ChunkConverter::push(std::span<const int16_t> in) {
  mix_to_mono(in, channels_, mono_);
  deliver();
}
void ChunkConverter::push(std::span<const uint16_t> in) {
  mix_to_mono(in, channels_, mono_);
  deliver();
}
void ChunkConverter::push(std::span<const int32_t> in) {
  mix_to_mono(in, channels_, mono_);
  deliver();
}

void ChunkConverter::deliver() {
  resampler_.process(mono_, output_);
  if (output_.empty()) return;
  level_->store(rms_level(output_), std::memory_order_relaxed);
  if (sink_) sink_(std::span<const float>(output_));
}

// The stop channel plus the stream-error notices from the callback thread.
struct CaptureControl {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;    // a stop message arrived
  bool closed = false;  // the handle was dropped without stopping
  std::atomic<unsigned> notices{0};
  std::atomic<bool> stopping{false};

  // Called on the audio callback thread; locks only when a notice is new.
  void notice(unsigned bit) {
    if (notices.fetch_or(bit) & bit) return;
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kOverflow = 1;
constexpr unsigned kUnderflow = 2;
constexpr unsigned kEnded = 4;
constexpr unsigned kSinkFailed = 8;

// PortAudio is not safe to call from several threads at once, and two
// captures (a dictation and a test recording) may start or stop together.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string library_error(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
  }
  return text;
}

std::optional<PaSampleFormat> library_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::I24: return paInt24;
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    default: return std::nullopt;
  }
}

struct StreamContext {
  ChunkConverter converter;
  unsigned channels;
  CaptureControl* control;
};

template <class S>
int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
              PaStreamCallbackFlags flags, void* user) {
  auto* context = static_cast<StreamContext*>(user);
  if (flags & paInputOverflow) context->control->notice(kOverflow);
  if (flags & paInputUnderflow) context->control->notice(kUnderflow);
  if (input == nullptr) return paContinue;
  try {
    context->converter.push(
        std::span<const S>(static_cast<const S*>(input), frames * context->channels));
  } catch (...) {
    // Nothing may unwind through the library's thread.
    context->control->notice(kSinkFailed);
  }
  return paContinue;
}

void on_finished(void* user) {
  auto* context = static_cast<StreamContext*>(user);
  if (!context->control->stopping.load()) context->control->notice(kEnded);
}

void log_notices(unsigned notices) {
  if (notices & kOverflow) log_line("[audio]", "stream error: input overflow, samples were lost");
  if (notices & kUnderflow) log_line("[audio]", "stream error: input underflow");
  if (notices & kEnded) log_line("[audio]", "stream error: the input stream ended unexpectedly");
  if (notices & kSinkFailed) log_line("[audio]", "stream error: the chunk receiver failed");
}

// The library stays initialised between captures. Initialising reads the
// device list, which opens every device (through PulseAudio's plug-in, a
// connection to the sound server), and doing that on each key press put it
// between the press and the first sample. The list is read again when the sound setup changed
// (a device node came or went, an ALSA configuration file changed), and once
// more when the default device fails to open from a kept list.
struct KeptLibrary {
  bool initialised = false;
  std::string setup;  // sound_setup() when the list was read
  int users = 0;      // captures between ready and close
};

KeptLibrary& kept_library() {
  static KeptLibrary library;
  return library;
}

void describe_file(const std::filesystem::path& path, std::string& out) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  out += path.string();
  if (error || !std::filesystem::exists(status)) {
    out += " -\n";
    return;
  }
  auto modified = std::filesystem::last_write_time(path, error);
  auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, error) : 0;
  out += " " + std::to_string(modified.time_since_epoch().count()) + " " + std::to_string(size) + "\n";
}

// What the device list depends on: the device nodes and the ALSA
// configuration files (the same ones the ALSA library reads).
std::string sound_setup() {
  std::string out;
  std::error_code error;
  std::vector<std::string> nodes;
  for (std::filesystem::directory_iterator it("/dev/snd", error), end; !error && it != end; it.increment(error)) {
    nodes.push_back(it->path().filename().string());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) out += node + "\n";
  const char* config_path = std::getenv("ALSA_CONFIG_PATH");
  std::string configs = config_path && *config_path ? config_path : "/usr/share/alsa/alsa.conf";
  out += "ALSA_CONFIG_PATH=" + configs + "\n";
  for (size_t at = 0; at <= configs.size();) {
    size_t colon = std::min(configs.find(':', at), configs.size());
    if (colon > at) describe_file(configs.substr(at, colon - at), out);
    at = colon + 1;
  }
  describe_file("/etc/asound.conf", out);
  const char* home = std::getenv("HOME");
  if (home && *home) describe_file(std::filesystem::path(home) / ".asoundrc", out);
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home && *config_home) {
    describe_file(std::filesystem::path(config_home) / "alsa" / "asoundrc", out);
  } else if (home && *home) {
    describe_file(std::filesystem::path(home) / ".config" / "alsa" / "asoundrc", out);
  }
  return out;
}

// Reads the device list afresh unless another capture is using it; `reread`
// tells which. Called with library_mutex held.
PaError reread_devices(KeptLibrary& library, const std::string& setup, bool& reread) {
  reread = false;
  if (library.initialised && library.users > 0) return paNoError;
  if (library.initialised) {
    Pa_Terminate();
    library.initialised = false;
  }
  PaError error = Pa_Initialize();
  if (error == paNoError) {
    library.initialised = true;
    library.setup = setup;
    reread = true;
  }
  return error;
}

// One capture's use of the kept library.
class LibraryUse {
 public:
  // Ready with a current device list; fresh() tells whether it was just read.
  PaError start() {
    std::lock_guard lock(library_mutex());
    auto& library = kept_library();
    std::string setup = sound_setup();
    if (!library.initialised || library.setup != setup) {
      if (PaError error = reread_devices(library, setup, fresh_); error != paNoError) return error;
    }
    ++library.users;
    active_ = true;
    return paNoError;
  }
  bool fresh() const { return fresh_; }
  // After a failed open from a kept list. False when the list could not be
  // read again (another capture holds it, or initialising failed).
  bool reread() {
    std::lock_guard lock(library_mutex());
    auto& library = kept_library();
    if (library.users > 1) return false;
    --library.users;
    active_ = false;
    if (reread_devices(library, sound_setup(), fresh_) != paNoError) return false;
    ++library.users;
    active_ = true;
    return fresh_;
  }
  ~LibraryUse() {
    if (!active_) return;
    std::lock_guard lock(library_mutex());
    --kept_library().users;
  }

 private:
  bool active_ = false;
  bool fresh_ = false;
};

// An open stream; closing aborts it first, which returns at once even when
// the device delivers nothing and returns only after the callback thread
// has ended.
class OpenStream {
 public:
  explicit OpenStream(CaptureControl& control) : control_(control) {}
  PaStream** out() { return &stream_; }
  PaStream* get() const { return stream_; }
  ~OpenStream() {
    if (!stream_) return;
    control_.stopping.store(true);
    std::lock_guard lock(library_mutex());
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

 private:
  CaptureControl& control_;
  PaStream* stream_ = nullptr;
};

using StartResult = std::optional<std::string>;  // empty: running; else the error

void wait_for_stop(CaptureControl& control) {
  std::unique_lock lock(control.mutex);
  Clock::time_point quiet_until{};
  for (;;) {
    if (control.stop || control.closed) return;
    unsigned pending = control.notices.load();
    if (pending != 0 && Clock::now() >= quiet_until) {
      pending = control.notices.exchange(0);
      lock.unlock();
      log_notices(pending);
      lock.lock();
      // A device in trouble reports every buffer; one line a second is enough.
      quiet_until = Clock::now() + std::chrono::seconds(1);
      continue;
    }
    if (pending != 0) {
      control.cv.wait_until(lock, quiet_until);
    } else {
      control.cv.wait(lock);
    }
  }
}

// Opens, runs and closes the device; reports on started exactly once while
// the device is open, or after everything opened is released on failure.
void run_capture(std::promise<StartResult>& started, std::shared_ptr<CaptureControl> control,
                 CaptureSink& sink, std::shared_ptr<LevelCell> level, CaptureOptions options) {
  std::optional<std::string> failure;
  if (!sample_format_supported(options.format)) {
    failure = "unsupported microphone sample format " + std::string(sample_format_name(options.format));
  }
  auto format = library_format(options.format);
  if (!failure && !format) {
    failure = "the audio library cannot deliver " + std::string(sample_format_name(options.format)) + " samples";
  }
  PaStreamCallback* callback = nullptr;
  switch (options.format) {
    case SampleFormat::I16: callback = &on_buffer<int16_t>; break;
    case SampleFormat::I32: callback = &on_buffer<int32_t>; break;
    default: callback = &on_buffer<float>; break;
  }
  if (!failure) {
    LibraryUse library;
    std::unique_ptr<StreamContext> context;
    OpenStream stream(*control);
    // Opens and starts the default device; on failure the sink is back in
    // `sink` and nothing is open.
    auto open_default = [&]() -> std::optional<std::string> {
      PaStreamParameters params{};
      double rate = 0;
      {
        std::lock_guard lock(library_mutex());
        params.device = Pa_GetDefaultInputDevice();
        if (params.device == paNoDevice) return "no microphone found";
        const PaDeviceInfo* info = Pa_GetDeviceInfo(params.device);
        if (!info || info->maxInputChannels < 1) return "no microphone found";
        rate = std::round(info->defaultSampleRate);
        // Plug-in devices (PulseAudio's "default" reports 32) accept any
        // channel count; two is the most a microphone carries.
        params.channelCount = std::min(info->maxInputChannels, 2);
        params.suggestedLatency = info->defaultHighInputLatency;
      }
      if (!(rate >= 1.0)) return "the microphone reports no sample rate";
      params.sampleFormat = *format;
      const unsigned channels = static_cast<unsigned>(params.channelCount);
      context.reset(new StreamContext{ChunkConverter(channels, rate, level, std::move(sink)), channels,
                                      control.get()});
      std::lock_guard lock(library_mutex());
      PaError error = Pa_OpenStream(stream.out(), &params, nullptr, rate, paFramesPerBufferUnspecified,
                                    paNoFlag, callback, context.get());
      if (error == paNoError) {
        Pa_SetStreamFinishedCallback(stream.get(), &on_finished);
        error = Pa_StartStream(stream.get());
        if (error == paNoError) return std::nullopt;
        Pa_CloseStream(stream.get());
      }
      *stream.out() = nullptr;
      sink = context->converter.release_sink();
      context.reset();
      return library_error(error);
    };
    if (PaError error = library.start(); error != paNoError) {
      failure = library_error(error);
    } else {
      failure = open_default();
      // A device that went away without its node changing (a server-side
      // device, a renamed card) leaves a stale list: read it once more.
      if (failure && !library.fresh() && library.reread()) failure = open_default();
    }
    if (!failure) {
      started.set_value(std::nullopt);
      wait_for_stop(*control);
    }
    // Leaving the scope closes the stream, then releases the sink, then the library.
  }
  if (failure) started.set_value(std::move(failure));
}

void capture_main(std::promise<StartResult> started, std::shared_ptr<CaptureControl> control,
                  CaptureSink sink, std::shared_ptr<LevelCell> level, CaptureOptions options) {
  try {
    run_capture(started, std::move(control), sink, std::move(level), options);
  } catch (...) {
    // An unreported start leaves the promise broken: the starter then says
    // the thread exited unexpectedly.
  }
  sink = nullptr;
}

}  // namespace

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureControl> control,
                             std::shared_ptr<LevelCell> level, std::thread thread)
    : control_(std::move(control)), level_(std::move(level)), thread_(std::move(thread)) {}

CaptureHandle::CaptureHandle(CaptureHandle&& other) noexcept
    : control_(std::move(other.control_)),
      level_(other.level_),
      thread_(std::move(other.thread_)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    release();
    control_ = std::move(other.control_);
    level_ = other.level_;
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { release(); }

void CaptureHandle::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(control_->mutex);
    control_->stop = true;
  }
  control_->cv.notify_all();
  thread_.join();
}

void CaptureHandle::release() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(control_->mutex);
    control_->closed = true;
  }
  control_->cv.notify_all();
  thread_.detach();
}

Result<CaptureHandle> start_capture(CaptureSink sink, CaptureOptions options) {
  auto control = std::make_shared<CaptureControl>();
  auto level = std::make_shared<LevelCell>(0.0f);
  std::promise<StartResult> started;
  std::future<StartResult> result = started.get_future();
  std::thread thread;
  try {
    thread = std::thread(capture_main, std::move(started), control, std::move(sink), level, options);
  } catch (const std::system_error& e) {
    return make_error(std::string("Microphone error: ") + e.what());
  }
  StartResult failure;
  try {
    failure = result.get();
  } catch (const std::future_error&) {
    thread.join();
    return make_error("Microphone thread exited unexpectedly");
  }
  if (failure) {
    thread.join();
    return make_error("Microphone error: " + *failure);
  }
  return CaptureHandle(std::move(control), std::move(level), std::move(thread));
}

}  // namespace parloo
