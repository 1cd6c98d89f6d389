// The program's one HTTP client (libcurl). Every request shares one
// connection cache, DNS cache and TLS session cache, so a connection opened
// by the cloud warm-up is reused by the request that follows, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"

namespace parloo {

inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::seconds kIdleConnectionLife{300};
// Largest answer body held in memory (the cloud's answers are a few KB).
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;
inline constexpr long kMaxRedirects = 10;

struct HttpHeader {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct MimePart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: libcurl's default for the part
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  // Whole exchange, from sending to the end of the body; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Checked while the transfer runs; a cancelled request ends early.
  std::optional<CancelToken> cancel;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A streamed answer. on_response runs once, for the final answer after
// redirects, before its first body byte (or at the end when the body is
// empty); an error from either callback stops the transfer and is returned.
struct StreamSink {
  std::function<Status(long status, std::optional<uint64_t> announced_length)> on_response;
  std::function<Status(std::string_view chunk)> on_chunk;
};

class HttpClient {
 public:
  HttpClient();

  // The answer's body is capped at kMaxAnswerBytes.
  Result<HttpResponse> post_multipart(const HttpRequest& request,
                                      const std::vector<MimePart>& parts) const;

  // HEAD request; the status is not checked.
  Result<long> head(const HttpRequest& request) const;

  // GET that follows a bounded number of redirects, each checked before it
  // is followed: plain http only from and to this machine, https anywhere.
  // A body that ends before its announced or chunked end is an error.
  // Transfers that deliver nothing for a minute are ended as stalled.
  Status get_stream(const HttpRequest& request, StreamSink& sink) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Standard reason phrase of an HTTP status, empty when it has none.
std::string_view http_reason_phrase(long status);

// A header value with a control character other than tab, or DEL, would let
// a value end the header and start another; such requests are refused.
bool is_valid_header_value(std::string_view value);

// Base address overrides for tests (PARLOO_SARVAM_URL, PARLOO_MODEL_REPO_URL)
// are honoured only when they point at this machine: http or https with a host
// in 127.0.0.0/8, "localhost" or [::1]. Returns the address without trailing
// slashes, nothing when unset or empty, or an error when refused: falling
// back to the real service would send a test's key and audio to it.
Result<std::optional<std::string>> loopback_override(std::string_view variable,
                                                     const std::optional<std::string>& value);
bool is_loopback_url(std::string_view url);
// Whether a redirect to `target` may be followed: https anywhere, plain
// http only to this machine. An error names the refused address.
Status check_redirect(std::string_view target);

}  // namespace parloo
