// Model downloads from the whisper.cpp repository (size, structure and
// checksum checked before a file counts), their cancellation, and deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
#include "core/http.h"
#include "recognition/model_catalogue.h"

namespace parloo {

inline constexpr const char* kModelRepoUrl = "https://huggingface.co/ggerganov/whisper.cpp";
inline constexpr uint64_t kMebibyte = 1024 * 1024;
inline constexpr uint64_t kProgressStep = 2 * 1024 * 1024;
inline constexpr size_t kDownloadBuffer = 8192;

// The repository base: the constant above, or a loopback
// PARLOO_MODEL_REPO_URL for tests, read once. A refused override is an
// error, never a silent switch to the real repository.
Result<std::string> model_repo_url();
Result<std::string> model_download_url(std::string_view id);

// A download without an announced length must be 50 % to 200 % of the
// catalogue size; no download may exceed 200 %.
struct SizeClass {
  uint64_t min_bytes = 0;
  uint64_t max_bytes = 0;
};
SizeClass size_class(const CatalogueEntry& entry);

// The SHA-1 a downloaded model file must have: the catalogue's published one,
// or, with a loopback repository (tests), the test's own from
// PARLOO_MODEL_SHA1 ("<id>=<hex>,..."; a model it does not name is not
// checked). Nothing for an unknown id.
std::optional<std::string> expected_model_sha1(std::string_view id);

// Lower-case hex SHA-1 of the bytes.
std::string sha1_hex(std::string_view bytes);

// Blocking; one at a time in the whole process, and one per model across
// processes (a lock beside the model file). Progress goes out as
// "model-download" events to every window.
Status download_model(const HttpClient& client, const std::string& id, const EventEmitter& emit);

// What a cancelled download_model returns.
inline constexpr const char* kDownloadCancelled = "Download cancelled";

// Stops the running download of this model, in this process or another one
// (which it asks through a file beside the model and waits for): its partial
// file is removed and download_model returns kDownloadCancelled. Nothing
// running is an error that says so.
Status cancel_download(const std::string& id);
Status delete_model(const std::string& id);

}  // namespace parloo
