/*
 * Sends audio samples to the Sarvam speech service and turns the answer into a transcript or an
 * error. transcribe_cloud drives the rest: it checks the key, resolves the base address, maps the
 * language setting, posts a multipart form and has the answer read. Usage is recorded last, so a
 * failure at an earlier step records none.
 */
#include "recognition/sarvam.h"

#include <cmath>
#include <cstdlib>

#include "core/jsonio.h"
#include "core/text.h"
#include "core/wav.h"
#include "storage/usage.h"

namespace parloo {

Result<std::string> sarvam_base_url() {
  // The result is computed on the first call and kept, errors included, so later changes to the
  // environment variable have no effect.
  static const Result<std::string> base = []() -> Result<std::string> {
    const char* value = std::getenv("PARLOO_SARVAM_URL");
    auto override = loopback_override("PARLOO_SARVAM_URL",
                                      value ? std::optional<std::string>(value) : std::nullopt);
    if (!override) return override.error();
    return override->value_or(kSarvamBaseUrl);
  }();
  return base;
}

std::string sarvam_language_code(std::string_view stt_language) {
  std::string trimmed(trim_white_space(stt_language));
  // A setting with a hyphen is taken as a full code and passed through unchanged.
  if (trimmed.find('-') != std::string::npos) return trimmed;
  if (trimmed == "or" || trimmed == "od") return "od-IN";
  static constexpr std::string_view kIndian[] = {"en", "hi", "bn", "gu", "kn", "ml",
                                                 "mr", "pa", "ta", "te", "ur", "as"};
  // The match is case-sensitive: "hi" becomes "hi-IN", while "HI" or an unlisted "fr" falls
  // through to "unknown".
  for (auto code : kIndian) {
    if (trimmed == code) return trimmed + "-IN";
  }
  return "unknown";
}

Result<std::string> read_sarvam_answer(long status, std::string_view body) {
  std::string text = utf8_lossy(body);
  if (status < 200 || status > 299) {
    std::string message = "Sarvam error (" + std::to_string(status);
    if (auto phrase = http_reason_phrase(status); !phrase.empty()) {
      message += " ";
      message += phrase;
    }
    message += "): ";
    // The service's words reach terminals and the overlay: no control characters.
    message += strip_control_characters(first_scalars(text, 300));
    return make_error(message);
  }
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  const Json& value = *parsed;
  // Valid JSON without a string transcript is a success with empty text, not an error.
  if (!value.is_object()) return std::string();
  auto member = value.find("transcript");
  if (member == value.end() || !member->is_string()) return std::string();
  return std::string(trim_white_space(member->get_ref<const std::string&>()));
}

Result<std::string> transcribe_cloud(const HttpClient& client, const Settings& settings,
                                     std::span<const float> samples,
                                     std::optional<CancelToken> cancel) {
  // Samples count as 16000 per second, so 48000 of them are 3 seconds.
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  std::string key(trim_white_space(settings.sarvam_api_key));
  if (key.empty()) return make_error(kMissingKeyMessage);

  auto base = sarvam_base_url();
  if (!base) return base.error();
  HttpRequest request;
  request.url = *base + "/speech-to-text";
  request.headers.push_back({"api-subscription-key", std::move(key)});
  request.timeout = kSarvamTimeout;
  request.cancel = std::move(cancel);
  std::vector<MimePart> parts;
  parts.push_back({"file", encode_wav(samples), "audio.wav", "audio/wav"});
  parts.push_back({"model", kSarvamModel, "", ""});
  parts.push_back({"language_code", sarvam_language_code(settings.stt_language), "", ""});

  auto response = client.post_multipart(request, parts);
  if (!response) return response.error();
  auto transcript = read_sarvam_answer(response->status, response->body);
  // An empty transcript passes this test and is still recorded as usage.
  if (!transcript) return transcript;
  record_usage(duration);
  return transcript;
}

}  // namespace parloo
