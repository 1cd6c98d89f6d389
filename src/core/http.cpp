/*
 * Sends HTTP requests through a libcurl that is loaded while the program runs, and checks
 * addresses with that library's URL parser. Each request builds a Transfer, which owns the handle
 * and what its options point at; prepare sets the common options, then the calling method adds its
 * own and performs the request. The Shared object of a client holds the connection, name and TLS
 * session caches that its requests use, with one mutex for each kind of data. Streaming follows
 * redirects itself, one new Transfer per hop, and passes the final answer to the sink. Functions
 * that use libcurl must find curl_loaded() true first, as the function pointers are usable only
 * then.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

namespace parloo {

namespace {

// libcurl is opened on first use rather than linked: with its thirty-odd
// dependencies it was most of the start-up of every `parloo` command, and a
// compositor bind starts one per key press.
struct CurlLibrary {
  // Non-null exactly when the library was opened and every function below was found, which makes
  // it the one test for using them.
  void* handle = nullptr;
  // Why loading failed, worded for the user; empty after success.
  std::string failure;
  // decltype takes just the type from the header, so no pointer here makes the program link
  // against libcurl. A new function needs a field here and a bind line in curl_library().
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

// The static is built once, on the first call, even when several threads arrive together. A failed
// load is remembered as well and not tried again in this process.
const CurlLibrary& curl_library() {
  static const CurlLibrary library = [] {
    CurlLibrary loaded;
    // RTLD_NOW resolves the library's own symbols here, so a broken dependency shows up as a load
    // failure and not in the middle of a request.
    loaded.handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!loaded.handle) {
      const char* why = ::dlerror();
      loaded.failure = std::string("the HTTP library libcurl.so.4 could not be loaded: ") + (why ? why : "unknown error");
      return loaded;
    }
    bool complete = true;
    // Converts the looked-up address to the type of the field it fills. The compiler cannot check
    // that field and name belong together. Just the first missing name is reported.
    auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(loaded.handle, name));
      if (!function && complete) {
        complete = false;
        loaded.failure = std::string("the HTTP library libcurl.so.4 lacks ") + name;
      }
    };
    bind(loaded.easy_cleanup, "curl_easy_cleanup");
    bind(loaded.easy_getinfo, "curl_easy_getinfo");
    bind(loaded.easy_init, "curl_easy_init");
    bind(loaded.easy_perform, "curl_easy_perform");
    bind(loaded.easy_setopt, "curl_easy_setopt");
    bind(loaded.easy_strerror, "curl_easy_strerror");
    bind(loaded.free, "curl_free");
    bind(loaded.global_init, "curl_global_init");
    bind(loaded.mime_addpart, "curl_mime_addpart");
    bind(loaded.mime_data, "curl_mime_data");
    bind(loaded.mime_filename, "curl_mime_filename");
    bind(loaded.mime_free, "curl_mime_free");
    bind(loaded.mime_init, "curl_mime_init");
    bind(loaded.mime_name, "curl_mime_name");
    bind(loaded.mime_type, "curl_mime_type");
    bind(loaded.share_cleanup, "curl_share_cleanup");
    bind(loaded.share_init, "curl_share_init");
    bind(loaded.share_setopt, "curl_share_setopt");
    bind(loaded.slist_append, "curl_slist_append");
    bind(loaded.slist_free_all, "curl_slist_free_all");
    bind(loaded.url, "curl_url");
    bind(loaded.url_cleanup, "curl_url_cleanup");
    bind(loaded.url_get, "curl_url_get");
    bind(loaded.url_set, "curl_url_set");
    if (!complete) {
      ::dlclose(loaded.handle);
      // Pointers bound before the missing one now lead into a closed library; the null handle is
      // what keeps callers from using them.
      loaded.handle = nullptr;
    }
    return loaded;
  }();
  return library;
}

bool curl_loaded() { return curl_library().handle != nullptr; }

// Callers check curl_loaded() first, or hold a handle it made.
const CurlLibrary& curl() { return curl_library(); }

}  // namespace


// What the requests of one client share. libcurl is given the address of this object for its lock
// callbacks, so it must not be copied or moved.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared();
  ~Shared() {
    // Runs before the members are destroyed, so the mutexes still exist if libcurl takes them
    // while cleaning up.
    if (share) curl().share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
};

namespace {

// Typed long because libcurl's variadic setopt reads a long for this option.
constexpr long kStallSeconds = 60;

// libcurl names the kind of data it is about to touch, and that number picks the mutex. Readers
// and writers are treated alike: each gets the data exclusively.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<size_t>(data)).lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<size_t>(data)).unlock();
}

void global_init_once() {
  // libcurl's global set-up must come before the first easy handle and should not run twice at
  // once. The Shared constructor calls this, and a client has its Shared before it can build a
  // Transfer.
  static std::once_flag once;
  std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and what its options point at for one request.
struct Transfer {
  // Null when the library is not loaded or no handle could be made. prepare turns both cases into
  // errors, so it must succeed before the handle is used elsewhere.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  // libcurl keeps the address of this buffer and writes into it during the transfer, which is one
  // reason why a Transfer cannot be copied.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<CancelToken> cancel;

  Transfer() : easy(curl_loaded() ? curl().easy_init() : nullptr) {}
  ~Transfer() {
    // A pointer that is set proves that the library was loaded, so curl() may be used here without
    // another check.
    if (mime) curl().mime_free(mime);
    if (headers) curl().slist_free_all(headers);
    if (easy) curl().easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Joins libcurl's general text for the code with the detail from errbuf. Trailing line ends are
  // cut off, and a detail that is empty or repeats the general text is left out.
  Error error_for(CURLcode code) const {
    std::string text = curl().easy_strerror(code);
    if (errbuf[0] != '\0') {
      std::string detail = errbuf;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      if (!detail.empty() && detail != text) text += ": " + detail;
    }
    return make_error(text);
  }
};

// libcurl calls this regularly during a transfer; a result other than 0 makes it abort, and the
// request then ends with an error.
int progress_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->cancel && transfer->cancel->cancelled() ? 1 : 0;
}

// The receiving string together with the reason for stopping: libcurl reports just a write error,
// so too_large tells the caller what really happened.
struct CappedBody {
  std::string* body = nullptr;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* capped = static_cast<CappedBody*>(user);
  const size_t bytes = size * count;
  // Checked before appending, so the body does not grow past the limit; an answer of exactly
  // kMaxAnswerBytes is accepted.
  if (capped->body->size() + bytes > kMaxAnswerBytes) {
    capped->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  capped->body->append(data, bytes);
  return bytes;
}

Error too_large_error() {
  return make_error("the server's answer is larger than " + std::to_string(kMaxAnswerBytes / (1024 * 1024)) +
                    " MiB");
}

// Claims to have used all the bytes. Without a write callback libcurl would print a body to
// standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Sets what all requests have in common and must run before a method adds its own options. Header
// values are checked here, so a bad one fails before anything is sent. Numbers go to setopt as
// long, written 1L or cast, because a variadic call does not convert an int.
Status prepare(Transfer& transfer, CURLSH* share, const HttpRequest& request) {
  if (!curl_loaded()) return make_error(curl_library().failure);
  if (!transfer.easy) return make_error("could not start an HTTP request (out of memory)");
  for (const auto& header : request.headers) {
    if (!is_valid_header_value(header.value)) {
      return make_error("could not build the request: the value of the header \"" + header.name +
                        "\" is not a valid HTTP header value");
    }
    std::string line = header.name + ": " + header.value;
    // On failure slist_append returns null and leaves the old list as it was. Keeping the result
    // apart means the Transfer still owns that list and frees it.
    curl_slist* grown = curl().slist_append(transfer.headers, line.c_str());
    if (!grown) return make_error("could not build the request (out of memory)");
    transfer.headers = grown;
  }
  CURL* easy = transfer.easy;
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // A null share is allowed; the request then uses caches of its own.
  curl().easy_setopt(easy, CURLOPT_SHARE, share);
  // Keeps libcurl from using signals for its timeouts, which would be a danger in a program with
  // several threads.
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errbuf);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  // This option counts in seconds, unlike the two timeouts around it, which count in milliseconds.
  curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLife.count()));
  // Limits the whole transfer; libcurl takes 0 as no limit.
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Plain http only towards this machine (the test servers); everything
  // else, redirects included, must be https.
  const char* protocols = is_loopback_url(request.url) ? "http,https" : "https";
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // libcurl does not copy the list, so it must stay alive until the transfer is over; the Transfer
  // frees it in its destructor.
  if (transfer.headers) curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
  if (request.cancel) {
    transfer.cancel = request.cancel;
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_check);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // The progress callback is not called while NOPROGRESS has its default of 1.
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  return {};
}

// Stays 0 when no answer has arrived. libcurl writes a long through the pointer, so the variable
// must have that type.
long response_code(CURL* easy) {
  long status = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

HttpClient::Shared::Shared() {
  if (!curl_loaded()) return;  // each request then says why
  global_init_once();
  share = curl().share_init();
  if (!share) return;  // requests then run without shared caches
  // The lock functions and the pointer they receive are set before any data is marked as shared.
  curl().share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared);
  curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
  curl().share_setopt(share, CURLSHOPT_USERDATA, this);
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {}

// Redirects are not followed, since libcurl's default is left alone: a 3xx answer comes back as a
// normal response. An HTTP error status is not a failure here either, so the caller must look at
// the status.
Result<HttpResponse> HttpClient::post_multipart(const HttpRequest& request,
                                                const std::vector<MimePart>& parts) const {
  Transfer transfer;
  // A copy, because the caller's request is const. libcurl reads a header line with nothing after
  // the colon as an order to leave that header out.
  HttpRequest with_expect = request;
  // No "Expect: 100-continue" round trip before the body.
  with_expect.headers.push_back({"Expect", ""});
  if (auto status = prepare(transfer, shared_->share, with_expect); !status) return status.error();
  // The form belongs to the Transfer from here on, so the early returns below do not leak it.
  transfer.mime = curl().mime_init(transfer.easy);
  if (!transfer.mime) return make_error("could not build the request (out of memory)");
  for (const auto& part : parts) {
    curl_mimepart* mime_part = curl().mime_addpart(transfer.mime);
    if (!mime_part) return make_error("could not build the request (out of memory)");
    curl().mime_name(mime_part, part.name.c_str());
    // libcurl copies the bytes, and the explicit size lets the data contain zero bytes.
    curl().mime_data(mime_part, part.data.data(), part.data.size());
    if (!part.filename.empty()) curl().mime_filename(mime_part, part.filename.c_str());
    if (!part.content_type.empty()) curl().mime_type(mime_part, part.content_type.c_str());
  }
  curl().easy_setopt(transfer.easy, CURLOPT_MIMEPOST, transfer.mime);
  HttpResponse response;
  CappedBody capped{&response.body};
  curl().easy_setopt(transfer.easy, CURLOPT_WRITEFUNCTION, append_body);
  curl().easy_setopt(transfer.easy, CURLOPT_WRITEDATA, &capped);
  CURLcode code = curl().easy_perform(transfer.easy);
  // Comes before the check of code, because stopping in append_body also makes libcurl report a
  // plain write error.
  if (capped.too_large) return too_large_error();
  if (code != CURLE_OK) return transfer.error_for(code);
  response.status = response_code(transfer.easy);
  return response;
}

// Asks for the headers alone and returns the status, whatever it is; an error means that no
// complete answer arrived.
Result<long> HttpClient::head(const HttpRequest& request) const {
  Transfer transfer;
  if (auto status = prepare(transfer, shared_->share, request); !status) return status.error();
  curl().easy_setopt(transfer.easy, CURLOPT_NOBODY, 1L);
  curl().easy_setopt(transfer.easy, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode code = curl().easy_perform(transfer.easy);
  if (code != CURLE_OK) return transfer.error_for(code);
  return response_code(transfer.easy);
}

namespace {

// Carries one hop's answer from stream_body to the sink. Either the body goes straight through
// (started), or it is collected (held) until get_stream knows whether the answer redirects.
struct StreamState {
  CURL* easy = nullptr;
  StreamSink* sink = nullptr;
  bool started = false;
  // A 3xx answer's body is held back: libcurl only names the redirect
  // target once the answer is complete. It reaches the sink when the
  // answer turns out not to redirect.
  bool held = false;
  std::string held_body;
  // The sink's own error, kept here because libcurl can pass on no more than a write error.
  std::optional<Error> failure;

  // The target, once the answer is complete.
  std::optional<std::string> redirect_target() const {
    char* target = nullptr;
    curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    if (!target) return std::nullopt;
    // Copied because the text belongs to the handle and would go away with it.
    return std::string(target);
  }

  // Gives the sink an answer that did not reach it during the transfer: a 3xx without a target, or
  // an answer with an empty body, for which libcurl does not call stream_body. An empty body gives
  // on_response and no chunk.
  Status deliver_held() {
    if (auto status = start(); !status) return status;
    if (held_body.empty()) return {};
    return sink->on_chunk(held_body);
  }

  Status start() {
    // Set before the sink is called, so on_response is not repeated even if the sink refuses.
    started = true;
    // libcurl reports -1 when the server gave no length; the sink then gets an empty optional,
    // which differs from an announced length of 0.
    curl_off_t length = -1;
    curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    if (length >= 0) announced = static_cast<uint64_t>(length);
    return sink->on_response(response_code(easy), announced);
  }
};

// Decides on the first piece of the body whether to hold it back; later pieces follow that
// decision. Returning CURL_WRITEFUNC_ERROR ends the transfer.
size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  size_t bytes = size * count;
  if (!state->started && !state->held) {
    const long status = response_code(state->easy);
    state->held = status >= 300 && status <= 399;
  }
  if (state->held) {
    // Held bodies stay in memory, so they get the same limit as whole answers. Bodies passed on to
    // the sink have no limit here.
    if (state->held_body.size() + bytes > kMaxAnswerBytes) return CURL_WRITEFUNC_ERROR;
    state->held_body.append(data, bytes);
    return bytes;
  }
  if (!state->started) {
    if (auto status = state->start(); !status) {
      state->failure = status.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto status = state->sink->on_chunk(std::string_view(data, bytes)); !status) {
    state->failure = status.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

std::optional<std::string> url_host(std::string_view text);

}  // namespace

// Fetches the address and passes the final answer to the sink in pieces. The sink may already have
// received some of them when an error is returned, so its data counts as complete only on success.
// The request's timeout applies to each hop anew.
Status HttpClient::get_stream(const HttpRequest& request, StreamSink& sink) const {
  HttpRequest hop = request;
  for (long redirects = 0;; ++redirects) {
    Transfer transfer;
    if (auto status = prepare(transfer, shared_->share, hop); !status) return status;
    StreamState state;
    state.easy = transfer.easy;
    state.sink = &sink;
    // Redirects are followed here, one request each, so that every target
    // is checked before anything connects to it.
    curl().easy_setopt(transfer.easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(transfer.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of one byte per second above, this gives up on a transfer that has
    // practically stood still for kStallSeconds, however long a moving one takes.
    curl().easy_setopt(transfer.easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl().easy_setopt(transfer.easy, CURLOPT_WRITEFUNCTION, stream_body);
    curl().easy_setopt(transfer.easy, CURLOPT_WRITEDATA, &state);
    CURLcode code = curl().easy_perform(transfer.easy);
    // Comes first, since the sink's error says more than the write error libcurl reports because
    // of it.
    if (state.failure) return *state.failure;
    // A partial transfer (a body cut short of its length or its last
    // chunk) is a failure, not a smaller file.
    if (code != CURLE_OK) return transfer.error_for(code);
    // The sink has had the whole body by now. What remains are held 3xx answers and answers
    // without a body.
    if (state.started) return {};
    const long status = response_code(transfer.easy);
    std::optional<std::string> target;
    if (status >= 300 && status <= 399) target = state.redirect_target();
    if (!target) return state.deliver_held();
    // On the first request redirects is 0, so a limit of n permits n redirects and n + 1 requests.
    if (redirects + 1 > kMaxRedirects) {
      return make_error("too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
    }
    if (auto allowed = check_redirect(*target); !allowed) return allowed;
    // Headers may carry credentials meant for the first host only.
    if (url_host(*target) != url_host(hop.url)) hop.headers.clear();
    // Assigned last, because the comparison above needs the address just visited. Headers dropped
    // once stay dropped for the later hops, even back to the first host.
    hop.url = *target;
  }
}

// The views point at string literals, so they stay valid for the whole run. A code without an
// entry, such as 299, gives an empty view.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Refuses control characters except the tab; line ends are among them, so a value cannot add
// header lines of its own. The loop variable is unsigned because bytes from 0x80 up could
// otherwise be negative, fall below 0x20 and be refused.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

namespace {

// The text is allocated by libcurl and must be released with its own free function, after the copy
// is made. A part that the address lacks gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl().url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl().free(text);
  return out;
}

// Takes the host by value so that it can be put in lower case. Names other than localhost are not
// looked up and count as foreign.
bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // The URL parser leaves an IPv6 host in its brackets, while inet_pton wants it without them.
  // Just ::1 matches; an IPv4 address mapped into IPv6 does not.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
      return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
  }
  return false;
}

// The host as libcurl parses it, or nullopt for an address it cannot parse. get_stream compares
// two of these to decide whether headers may go along.
std::optional<std::string> url_host(std::string_view text) {
  if (!curl_loaded()) return std::nullopt;
  CURLU* url = curl().url();
  if (!url) return std::nullopt;
  // libcurl needs text that ends in a zero byte, which a string_view does not promise.
  std::string owned(text);
  std::optional<std::string> host;
  if (curl().url_set(url, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK) host = url_part(url, CURLUPART_HOST);
  curl().url_cleanup(url);
  return host;
}

}  // namespace

// Failures to load or parse give false, so prepare then permits https alone. The scheme must be
// http or https, which shuts out other protocols even on this machine.
bool is_loopback_url(std::string_view text) {
  if (!curl_loaded()) return false;
  CURLU* url = curl().url();
  if (!url) return false;
  bool loopback = false;
  std::string owned(text);
  if (curl().url_set(url, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    loopback = scheme && (*scheme == "http" || *scheme == "https") && host && is_loopback_host(*host);
  }
  curl().url_cleanup(url);
  return loopback;
}

// Called with a full address before the next hop connects. https may lead to any host, http just
// to this machine. An address that cannot be parsed leaves scheme empty, matches neither case and
// is refused.
Status check_redirect(std::string_view target) {
  if (!curl_loaded()) return make_error(curl_library().failure);
  CURLU* url = curl().url();
  if (!url) return make_error("could not check a redirect (out of memory)");
  std::string owned(target);
  std::optional<std::string> scheme;
  if (curl().url_set(url, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK) scheme = url_part(url, CURLUPART_SCHEME);
  curl().url_cleanup(url);
  if (scheme == "https" || (scheme == "http" && is_loopback_url(target))) return {};
  // Cut to 200 bytes, because the server chooses the address and could make the message very long.
  return make_error("refused to follow a redirect to " + std::string(target.substr(0, 200)) +
                    ": only https addresses, or http on this machine, are allowed");
}

Result<std::optional<std::string>> loopback_override(std::string_view variable,
                                                     const std::optional<std::string>& value) {
  // Unset and empty both mean no override, which is a success with an empty optional. Testing this
  // first also avoids loading libcurl when there is nothing to check.
  if (!value || value->empty()) return std::optional<std::string>();
  // The address is read with the HTTP library's own parser.
  if (!curl_loaded()) return make_error(curl_library().failure);
  if (!is_loopback_url(*value)) {
    return make_error(std::string(variable) +
                      " is refused: it must be an http address on this machine "
                      "(127.0.0.0/8, localhost or [::1]); unset it to use the real service");
  }
  // Slashes at the end are removed, however many there are, so that a path starting with a slash
  // can be joined on without doubling it.
  std::string base = *value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::optional<std::string>(std::move(base));
}

}  // namespace parloo
