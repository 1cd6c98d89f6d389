/*
 * Turns WAV bytes into interleaved float samples, and float samples into a 16-bit mono WAV.
 * Reading a file checks its kind and size, loads it whole and hands the bytes to the decoder,
 * which walks the RIFF chunks until it meets the audio data. The format chunk must come first,
 * since the data cannot be checked or measured without it. Numbers are assembled byte by byte in
 * little-endian order, so the host's own byte order does not matter.
 */
#include "core/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/types.h"

namespace parloo {

namespace {

void put_u32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_u16(std::string& out, size_t at, uint16_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits
  // already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

}  // namespace

Result<WavAudio> decode_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return make_error("not a WAV file (no RIFF/WAVE header)");
  }
  bool have_format = false;
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  size_t at = 12;
  // A chunk header takes 8 bytes; a shorter remainder ends the walk.
  while (at + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(at, 4);
    size_t size = get_u32(bytes, at + 4);
    size_t body = at + 8;
    size_t available = bytes.size() - body;
    if (id == "fmt ") {
      // The fields read below end at byte 16, so a shorter body would be read past its end.
      if (size < 16 || size > available) return make_error("the WAV format chunk is damaged");
      format = get_u16(bytes, body);
      channels = get_u16(bytes, body + 2);
      rate = get_u32(bytes, body + 4);
      bits = get_u16(bytes, body + 14);
      if (format == 0xFFFE) {
        // The sub-format code sits in bytes 24 and 25, hence at least 26.
        if (size < 26) return make_error("the WAV format chunk is damaged");
        format = get_u16(bytes, body + 24);  // first two bytes of the sub-format GUID
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return make_error("the WAV file has no format chunk before its data");
      const bool pcm16 = format == 1 && bits == 16;
      const bool float32 = format == 3 && bits == 32;
      if (!pcm16 && !float32) {
        return make_error("unsupported WAV encoding (format " + std::to_string(format) + ", " +
                          std::to_string(bits) + " bits): use 16-bit PCM or 32-bit float");
      }
      if (channels < 1 || channels > kMaxWavChannels) {
        return make_error("unsupported WAV channel count " + std::to_string(channels) + ": use 1 to " +
                          std::to_string(kMaxWavChannels) + " channels");
      }
      if (rate < kMinWavRate || rate > kMaxWavRate) {
        return make_error("unsupported WAV sample rate " + std::to_string(rate) + " Hz: use 1 kHz to 384 kHz");
      }
      // Writers that stream leave the size unset (0 or all ones): take what
      // is there. Any other size must be there in full.
      const bool unset = size == 0 || size == 0xFFFFFFFFu;
      if (!unset && size > available) {
        return make_error("the WAV data is cut short (" + std::to_string(available) + " of " +
                          std::to_string(size) + " bytes)");
      }
      size_t length = unset ? available : size;
      const size_t width = pcm16 ? 2 : 4;
      const size_t frame = width * channels;
      // Drops an incomplete last frame: 16-bit stereo has 4-byte frames, so 4003 bytes keep 4000,
      // which is 1000 frames.
      length -= length % frame;
      // Counted in frames, so the channel count does not shorten the limit: at 16 kHz it is
      // 57,600,000 frames, and exactly an hour still passes.
      if (length / frame > static_cast<size_t>(rate) * kMaxWavSeconds) {
        return make_error("the WAV file is longer than " + std::to_string(kMaxWavSeconds / 60) + " minutes");
      }
      WavAudio audio;
      audio.sample_rate = rate;
      audio.channels = channels;
      audio.interleaved.resize(length / width);
      for (size_t i = 0; i < audio.interleaved.size(); ++i) {
        if (pcm16) {
          // The int16_t cast restores the sign: 0x8000 becomes -32768 and so -1.0, while 32767
          // lands just below 1.0.
          audio.interleaved[i] = static_cast<int16_t>(get_u16(bytes, body + 2 * i)) / 32768.0f;
        } else {
          // Float samples keep their bits: values beyond 1.0 and NaN reach the caller unchanged.
          uint32_t raw = get_u32(bytes, body + 4 * i);
          float value;
          std::memcpy(&value, &raw, sizeof value);
          audio.interleaved[i] = value;
        }
      }
      return audio;
    }
    // A chunk claiming more bytes than are left has no findable successor, so the walk ends in the
    // error below.
    if (size > available) break;
    // Chunk bodies are padded to an even length: a 5-byte body at offset 20 puts the next header
    // at 26.
    at = body + size + (size & 1);
  }
  return make_error("the WAV file has no audio data");
}

Result<WavAudio> read_wav_file(const std::filesystem::path& path) {
  auto failed = [&](const std::string& why) { return make_error("Could not read " + path.string() + ": " + why); };
  // Non-blocking, so that opening a FIFO cannot hang; only regular files
  // are read, so a device or a pipe cannot feed it without end.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct FdCloser {
    int fd;
    // Closes the descriptor on each return path below, after the error text has been built from
    // errno.
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");
  const auto too_large = [&] {
    return failed("the file is larger than " + std::to_string(kMaxWavBytes / (1024 * 1024)) + " MiB");
  };
  // Refuses by the reported size before reserving memory for it.
  if (static_cast<uint64_t>(info.st_size) > kMaxWavBytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(std::strerror(errno));
    if (got == 0) break;
    if (bytes.size() + static_cast<size_t>(got) > kMaxWavBytes) return too_large();  // grew while read
    bytes.append(buffer, static_cast<size_t>(got));
  }
  auto audio = decode_wav(bytes);
  // The decoder knows only bytes, so the path is added to its message here.
  if (!audio) return failed(audio.error().message);
  return audio;
}

std::string encode_wav(std::span<const float> samples) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out(44 + static_cast<size_t>(data_bytes), '\0');
  out.replace(0, 4, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data. One second of
  // audio has 32000 data bytes and gives 32036.
  put_u32(out, 4, 36 + data_bytes);
  out.replace(8, 4, "WAVE");
  out.replace(12, 4, "fmt ");
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);
  put_u16(out, 22, 1);
  put_u32(out, 24, kSampleRate);
  put_u32(out, 28, kSampleRate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  out.replace(36, 4, "data");
  put_u32(out, 40, data_bytes);
  size_t at = 44;
  for (float x : samples) {
    int16_t value = 0;
    // NaN would slip through both clamp comparisons, and converting it to an integer is undefined;
    // it is written as silence.
    if (!std::isnan(x)) {
      float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
      // 0.5 gives 16383, and -1.0 gives -32767, so -32768 is never written.
      value = static_cast<int16_t>(clamped * 32767.0f);  // truncates toward zero
    }
    put_u16(out, at, static_cast<uint16_t>(value));
    at += 2;
  }
  return out;
}

}  // namespace parloo
