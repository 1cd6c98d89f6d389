// The Sarvam cloud recogniser (model "saaras:v4"): one multipart request per
// piece of audio, authenticated with the user's key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/runtime.h"
#include "core/types.h"

namespace parloo {

inline constexpr const char* kSarvamBaseUrl = "https://api.sarvam.ai";
inline constexpr const char* kSarvamModel = "saaras:v4";
inline constexpr std::chrono::milliseconds kSarvamTimeout{60000};
inline constexpr std::chrono::milliseconds kWarmUpTimeout{5000};
// Names where the key goes and the on-device alternative, which needs no key.
inline constexpr const char* kMissingKeyMessage =
    "No Sarvam key: add it in Models → Cloud, or download an on-device model in Models";

// The service's base address: the constant above, or for tests a loopback
// PARLOO_SARVAM_URL, read once. A refused override is an error: the key and
// audio never go to the real service in its place.
Result<std::string> sarvam_base_url();

// "language_code" sent for an stt_language setting.
std::string sarvam_language_code(std::string_view stt_language);

// Reads the service's answer: the transcript, or the error for a non-2xx
// status or a body that is not JSON. Usage is recorded by the caller.
Result<std::string> read_sarvam_answer(long status, std::string_view body);

// Blocking; records the audio duration in the usage ledger after every 2xx
// JSON answer.
// A cancelled token ends the request early (its result is dropped anyway).
Result<std::string> transcribe_cloud(const HttpClient& client, const Settings& settings,
                                     std::span<const float> samples,
                                     std::optional<CancelToken> cancel = std::nullopt);

}  // namespace parloo
