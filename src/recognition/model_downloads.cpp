// Model downloads (one at a time, checked before they count), their
// cancellation across processes, and model deletion.
#include "recognition/model_downloads.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/jsonio.h"
#include "core/runtime.h"
#include "recognition/model_files.h"
#include "recognition/whisper_model.h"
#include "recognition/model_catalogue.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

// Fetches a catalogue model over HTTP into a temporary file and renames it to its final name only
// after the size, format and, where one is known, checksum have passed. An atomic flag admits one
// download per process, and a lock file per model keeps other processes off the same temporary
// file. Cancelling goes through a shared token inside the process, or through a request file that
// the downloading process polls for. Deleting a model also drops it from the model cache, under
// the cache's mutex.
std::atomic<bool>& download_guard() {
  static std::atomic<bool> guard{false};
  return guard;
}

// The running download, for cancel_download.
struct RunningDownload {
  // Guards the id and token together, so a cancel never pairs one download's id with another's
  // token.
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
  // Worked out once per process: later changes to the environment variable have no effect, and an
  // error is kept and returned on every call.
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
  // Accepts from half to double the stated size, since that figure is rounded: a model listed at
  // 75 may be 37.5 to 150 MiB.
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
  // O_EXCL makes the open fail if something reappears at the name after the unlink, so the bytes
  // only ever go into a file created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(errno_text("Could not create", path, errno));
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // Saved first because close may overwrite errno.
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

// Adding half a mebibyte before dividing rounds to the nearest whole number instead of down.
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
    // A failed update drops the context, and a null context turns later calls into no-ops. One
    // failure therefore surfaces as an empty result from hex() instead of a digest over part of
    // the data.
    if (context_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
  }
  // Empty when the library failed (never equal to a checksum).
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the digest, so hex() is good for one call per object.
    if (!context_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // High half of the byte first: 0xbd gives "bd", and the 20 bytes of a SHA-1 give 40
      // lower-case digits.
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
  fs::path base = model_file_in(dir, id);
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
          // The mutex is held except while waiting, so the destructor cannot set the flag between
          // the check and the wait and have its wake-up missed.
          std::unique_lock lock(mutex_);
          while (!stop_) {
            // A successful unlink both detects the request and consumes it, so each request file
            // cancels once.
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
    // The thread uses this object's members, so it must have ended before they are destroyed; the
    // notify above spares the rest of the 100 ms wait.
    thread_.join();
  }
  CancelRequestWatch(const CancelRequestWatch&) = delete;
  CancelRequestWatch& operator=(const CancelRequestWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  // Declared last so that the mutex, condition variable and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha1;
  sha1.add(bytes);
  return sha1.hex();
}

// Gives the checksum a download must match, or nothing when none is known, in which case
// download_model skips that check.
std::optional<std::string> expected_model_sha1(std::string_view id) {
  if (!is_catalogue_model(id)) return std::nullopt;
  auto repo = model_repo_url();
  if (!repo || *repo == kModelRepoUrl) return std::string(catalogue_entry(id).sha1);
  // A loopback repository serves the tests' own files.
  const char* listed = std::getenv("PARLOO_MODEL_SHA1");
  std::string_view rest = listed ? listed : "";
  // Walks a list of the form "tiny=abc,base=def". For "base" the first item does not match, the
  // rest becomes "base=def", and "def" is returned. Items without an equals sign are skipped and
  // the first match wins. The value is later compared with lower-case hex, so its case matters.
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
  // The exchange tests and sets in one step, so of two threads arriving together only one goes on.
  if (download_guard().exchange(true)) return make_error("A download is already in progress");
  CancelToken token;
  {
    std::lock_guard lock(running_download().mutex);
    running_download().id = id;
    running_download().token = token;
  }
  // Declared before the file lock and the watch, so it is destroyed after them: the flag opens
  // only once both are gone. The token is cleared before the flag, or a new download could have
  // its own registration wiped.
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
  const fs::path final_path = model_file_in(*dir, id);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return make_error("Could not create " + dir->string() + ": " + ec.message());
  // One download of a model at a time across processes too: the temporary
  // file belongs to whoever holds the lock.
  auto locked = FileLock::try_acquire(download_lock_base(*dir, id));
  if (!locked) return locked.error();
  if (!*locked) return make_error("A download is already in progress");
  // Held until return. The watch below is destroyed first, so it cannot swallow a request meant
  // for the next process to take this lock.
  const FileLock held = std::move(**locked);
  if (is_model_downloaded(id)) return {};  // another process just finished it
  const fs::path cancel_request = cancel_request_path(*dir, id);
  ::unlink(cancel_request.c_str());  // meant for a download that has ended
  const CancelRequestWatch watch(cancel_request, token);
  const std::optional<std::string> wanted_sha1 = expected_model_sha1(id);
  Sha1 sha1;
  fs::path part_path = final_path;
  // Only the extension changes, so the file stays in the same directory and the final rename does
  // not cross file systems.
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
    // Zero stands for a size the server did not announce; the checks after the transfer depend on
    // that.
    total = announced.value_or(0);
    if (total > expected.max_bytes) {
      return make_error("The model download failed: the server announced " + megabytes(total) +
                        ", far more than this model's size");
    }
    auto created = create_part_file(part_path);
    if (!created) return created.error();
    file = *created;
    // Must come before any other operation on the stream; the null pointer lets the C library
    // allocate the buffer.
    std::setvbuf(file, nullptr, _IOFBF, kDownloadBuffer);
    return {};
  };
  // Set when on_chunk itself refuses the data, for an oversized body as well as a failed write. It
  // keeps that specific message from being replaced by the "incomplete" one below.
  bool write_failed = false;
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    // Checked before writing, so the limit holds even when the server announced no size or too
    // small a one.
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
    // Reports only after more than kProgressStep new bytes, so small chunks do not each raise an
    // event.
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
  // Tested before the fetch result, so a cancel is reported as such whatever error it caused, and
  // one that arrives with the last byte still counts. Without a file there is nothing to remove.
  if (token.cancelled()) return file ? discard(make_error(kDownloadCancelled)) : make_error(kDownloadCancelled);
  if (!fetched && file && !write_failed && total != 0 && written < total) {
    return discard(incomplete(written, total));
  }
  if (!fetched) return file ? discard(fetched.error()) : fetched;
  // Pushes out the buffered bytes, so a full disk can show up here although every fwrite
  // succeeded.
  if (std::fflush(file) != 0) return discard(make_error(errno_text("Could not write", part_path, errno)));
  int closed = std::fclose(file);
  int close_error = errno;
  // Cleared even when fclose failed, because the stream may not be used again and discard must not
  // close it.
  file = nullptr;
  if (closed != 0) return discard(make_error(errno_text("Could not write", part_path, close_error)));
  if (total != 0 && written != total) return discard(incomplete(written, total));
  // Without an announced size only the rough range can reveal a truncated file. The message
  // doubles the minimum to get back the stated size.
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
  // The closing event has equal counts, so a listener sees completion even if no total was
  // announced or the last step was too small to report.
  send(written, written);
  return {};
}

// Tries this process's own download first and returns as soon as its token is cancelled, without
// waiting for it to end. Otherwise it uses the lock file to find out whether another process is
// downloading the model.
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
  // Getting the lock proves that nobody is downloading.
  if (*locked) return not_running;
  // Another process downloads it: ask it to stop, and wait until it has
  // (its lock goes with its partial file).
  const fs::path request = cancel_request_path(*dir, id);
  // Only the file's existence matters, so it stays empty, and one already left by another
  // canceller is reused.
  int fd = ::open(request.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text("Could not ask the download to stop: could not create", request, errno));
  ::close(fd);
  // The other side polls every 100 ms, so ten seconds leaves it ample time to notice, clean up and
  // release its lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto free = FileLock::try_acquire(lock_base);
    // Success means the other process has let go, which is also the case if its download finished
    // before the request was seen.
    if (free && *free) return {};
  }
  ::unlink(request.c_str());
  return make_error("The download of '" + id + "' did not stop");
}

Status delete_model(const std::string& id) {
  if (!is_catalogue_model(id)) return make_error("Unknown model '" + id + "'");
  auto& cache = model_cache();
  // Held until the file is gone. get_model holds the same mutex while loading, so it cannot load
  // the model again between the eviction and the removal.
  std::lock_guard lock(cache.mutex);
  if (cache.id == id) {
    cache.handle.reset();
    cache.id.clear();
  }
  auto dir = models_dir();
  if (!dir) return make_error(kModelsDirNotSet);
  const fs::path path = model_file_in(*dir, id);
  std::error_code ec;
  // Removing a file that does not exist is not an error here, so deleting an absent model
  // succeeds.
  fs::remove(path, ec);
  if (ec) return make_error("Could not delete " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace parloo
