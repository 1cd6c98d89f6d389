// Driving the real program's pages with WebKitGTK's WebDriver: the program is
// started by WebKitWebDriver in its automation mode inside a private desktop
// session, and the test talks W3C WebDriver to it over loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_harness.h"
#include "support.h"

namespace parloo::testing {

using WdJson = nlohmann::json;
using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  uint32_t buffer = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// W3C WebDriver session with the program as its browser. Every failed
// command throws with the driver's message, which fails the test.
class PageDriver {
 public:
  // env: the environment of the driver and so of the program it starts.
  PageDriver(const std::map<std::string, std::string>& env, const std::filesystem::path& log)
      : port_(free_loopback_port()) {
    driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_connection_timeout(std::chrono::seconds(5));
    http_->set_read_timeout(std::chrono::seconds(90));
    bool up = wait_until(
        [&] {
          auto res = http_->Get("/status");
          return res && res->status == 200;
        },
        std::chrono::seconds(20));
    if (!up) throw std::runtime_error("WebKitWebDriver did not start");
  }

  ~PageDriver() {
    try {
      close();
    } catch (...) {
    }
    // The driver ends the program it started when its session is deleted.
    driver_.stop();
  }

  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Starts the program under automation with its main window as the session's window.
  void open(const std::string& binary, const std::vector<std::string>& args) {
    WdJson caps = {{"capabilities",
                    {{"alwaysMatch",
                      {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    WdJson value = request("POST", "/session", caps);
    session_ = value.at("sessionId").get<std::string>();
  }

  void close() {
    if (session_.empty()) return;
    std::string path = "/session/" + session_;
    session_.clear();
    http_->Delete(path.c_str());
  }

  WdJson call(const std::string& method, const std::string& path, const WdJson& body = nullptr) {
    return request(method, "/session/" + session_ + path, body);
  }

  // Runs a script in the current window; "arguments" holds args.
  WdJson exec(const std::string& script, WdJson args = WdJson::array()) {
    return call("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
  }

  // Async script: the script resolves by returning a promise.
  WdJson exec_async(const std::string& script, WdJson args = WdJson::array()) {
    std::string wrapped = "const done = arguments[arguments.length - 1];"
                          "Promise.resolve((async () => {" + script + "})()).then(done, (e) => done({error: String(e)}));";
    return call("POST", "/execute/async", {{"script", wrapped}, {"args", std::move(args)}});
  }

  // Polls a JavaScript expression until it is truthy.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait_until(
        [&] {
          try {
            WdJson v = exec("return Boolean(" + expression + ");");
            return v.is_boolean() && v.get<bool>();
          } catch (const std::exception&) {
            return false;
          }
        },
        timeout);
  }

  // WebKit answers "stale element reference" when the page re-renders the
  // matching node between a find and its use (a list redrawn after an
  // event); doing it again by the same selector reaches the new node, as a
  // user's second look would.
  template <class Step>
  auto again_if_stale(Step step) {
    for (int attempt = 1;; ++attempt) {
      try {
        return step();
      } catch (const std::exception& error) {
        if (attempt == 3 || std::string(error.what()).find("stale element reference") == std::string::npos) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  std::string element(const std::string& css) {
    return again_if_stale([&] {
      WdJson v = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
      return v.begin().value().get<std::string>();
    });
  }

  // A real click through the automation session (pointer events).
  void click(const std::string& css) {
    again_if_stale([&] { call("POST", "/element/" + element(css) + "/click", WdJson::object()); });
  }

  // Real key input into a focused element; "\n" is sent as Enter.
  void type(const std::string& css, const std::string& text) {
    std::string keys;
    for (char c : text) keys += c == '\n' ? std::string("\xEE\x80\x87") : std::string(1, c);
    call("POST", "/element/" + element(css) + "/value", {{"text", keys}});
  }

  // Empties a field as a user would: select all, then backspace.
  void erase(const std::string& css) { type(css, "\xEE\x80\x89" "a" "\xEE\x80\x80" "\xEE\x80\x83"); }

  void clear(const std::string& css) { call("POST", "/element/" + element(css) + "/clear", WdJson::object()); }

  // Chooses an option of a <select> the way the user would, by its value.
  void select(const std::string& css, const std::string& value) {
    click(css + " option[value=\"" + value + "\"]");
  }

  std::string text(const std::string& css) {
    WdJson v = exec("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", {css});
    return v.is_string() ? v.get<std::string>() : std::string("<no " + css + ">");
  }

  bool visible(const std::string& css) {
    return exec("const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;",
                {css})
        .get<bool>();
  }

  // A pointer click at a point of the viewport (for example on a dialog's backdrop).
  void click_at(int x, int y) {
    WdJson actions = {{"actions",
                       {{{"type", "pointer"},
                         {"id", "mouse"},
                         {"parameters", {{"pointerType", "mouse"}}},
                         {"actions",
                          {{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                           {{"type", "pointerDown"}, {"button", 0}},
                           {{"type", "pointerUp"}, {"button", 0}}}}}}}};
    call("POST", "/actions", actions);
  }

  // Keys to whatever has the focus ("\xEE\x80\x8C" is Escape).
  void keys(const std::string& text) {
    WdJson down_up = WdJson::array();
    for (size_t i = 0; i < text.size();) {
      size_t len = (static_cast<unsigned char>(text[i]) >= 0xE0) ? 3 : 1;
      std::string key = text.substr(i, len);
      down_up.push_back({{"type", "keyDown"}, {"value", key}});
      down_up.push_back({{"type", "keyUp"}, {"value", key}});
      i += len;
    }
    call("POST", "/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", down_up}}}}});
  }

  std::vector<std::string> windows() { return call("GET", "/window/handles").get<std::vector<std::string>>(); }
  std::string window() { return call("GET", "/window").get<std::string>(); }
  void switch_to(const std::string& handle) { call("POST", "/window", {{"handle", handle}}); }
  // Switches to the window whose page has this title; false when none has.
  bool switch_to_titled(const std::string& title) {
    for (const auto& handle : windows()) {
      switch_to(handle);
      if (exec("return document.title").get<std::string>() == title) return true;
    }
    return false;
  }

  // Waits for two animation frames (drawing can stall for a moment after a
  // load, and a screenshot would show the frame before).
  void settle() { exec_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"); }

  // Waits until the element matching selector stays put for 150 ms: a smooth
  // scroll moves the page under a click, which WebDriver then refuses
  // ("element not interactable").
  bool wait_still(const std::string& selector, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_until(
        [&] {
          WdJson still = exec_async(
              "const top = () => document.querySelector(arguments[0])?.getBoundingClientRect().top;"
              "const before = top(); await new Promise((r) => setTimeout(r, 150)); return top() === before;",
              {selector});
          return still.is_boolean() && still.get<bool>();
        },
        timeout);
  }

  // The X server's picture of the main window: WebKit's automation answers
  // no screenshot while the engine paints on the CPU (software rendering).
  void screenshot(const std::filesystem::path& png) {
    settle();
    Screenshot shot = take_screenshot();
    auto window = find_window("Parloo");
    Geometry g = window ? window_geometry(*window) : Geometry{};
    if (g.mapped && g.width > 0 && g.height > 0) {
      Screenshot crop;
      const int x0 = std::max(0, g.x), y0 = std::max(0, g.y);
      crop.width = std::min(shot.width, g.x + g.width) - x0;
      crop.height = std::min(shot.height, g.y + g.height) - y0;
      for (int y = 0; y < crop.height; ++y) {
        for (int x = 0; x < crop.width; ++x) crop.pixels.push_back(shot.at(x0 + x, y0 + y));
      }
      if (crop.width > 0 && crop.height > 0) shot = std::move(crop);
    }
    shot.save_png(png);
  }

 private:
  WdJson request(const std::string& method, const std::string& path, const WdJson& body) {
    std::string payload = body.is_null() ? std::string("{}") : body.dump();
    auto res = method == "GET"      ? http_->Get(path.c_str())
               : method == "DELETE" ? http_->Delete(path.c_str())
                                    : http_->Post(path.c_str(), payload, "application/json");
    if (!res) throw std::runtime_error("WebDriver " + method + " " + path + ": no answer");
    WdJson answer = WdJson::parse(res->body, nullptr, false);
    if (res->status != 200 || answer.is_discarded()) {
      throw std::runtime_error("WebDriver " + method + " " + path + ": " + res->body);
    }
    return answer.value("value", WdJson());
  }

  int port_;
  Child driver_;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

// A microphone for the program: a PulseAudio server of the test's own whose
// default source is a pipe, fed at wall-clock pace with silence and whatever
// the test plays into it.
class PipeMicrophone {
 public:
  explicit PipeMicrophone(DesktopSession& desktop) {
    auto runtime = desktop.home() / "pulse";
    std::filesystem::create_directories(runtime);
    socket_ = (runtime / "native").string();
    fifo_ = (runtime / "mic.fifo").string();
    server_ = desktop.start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                             "--use-pid-file=no", "--disable-shm",
                             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                             "-L", "module-pipe-source source_name=mic file=" + fifo_ +
                                       " format=s16le rate=16000 channels=1",
                             "-L", "module-null-sink sink_name=speakers"},
                            "pulseaudio.log");
    bool up = wait_until(
        [&] { return std::filesystem::exists(socket_) && std::filesystem::exists(fifo_); }, 20s);
    if (!up) throw std::runtime_error("PulseAudio did not start");
    auto env = desktop.env();
    env["PULSE_SERVER"] = "unix:" + socket_;
    run_process({"/usr/bin/pactl", "set-default-source", "mic"}, env);
    feeder_ = std::thread([this] { feed(); });
  }

  ~PipeMicrophone() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    server_.stop();
  }

  // What a program needs in its environment to use this microphone.
  std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", "unix:" + socket_}}; }

  void play(const std::vector<int16_t>& samples) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
  }

  bool idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

  // Speech made by espeak-ng, as 16 kHz mono samples.
  static std::vector<int16_t> speech(const std::string& words, const std::filesystem::path& scratch) {
    auto wav = scratch / "speech.wav";
    auto raw = scratch / "speech.raw";
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    run_process({"/usr/bin/espeak-ng", "-w", wav.string(), words}, env);
    run_process({"/usr/bin/sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                 "-t", "raw", raw.string()},
                env);
    std::string bytes = read_file(raw);
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }

 private:
  // Never blocks for long: a chunk the server is not reading is dropped, so
  // stopping always works.
  void feed() {
    signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    while (fd < 0 && !stop_) {
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    if (fd < 0) return;
    std::vector<int16_t> chunk(160);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        for (auto& s : chunk) {
          if (queue_.empty()) {
            s = 0;
          } else {
            s = queue_.front();
            queue_.pop_front();
          }
        }
      }
      if (::write(fd, chunk.data(), chunk.size() * 2) < 0 && errno != EAGAIN) break;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  Child server_;
  std::string socket_;
  std::string fifo_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<int16_t> queue_;
};


// ---- shared by the page tests

using Json = nlohmann::json;

inline Json base_settings() {
  return {{"stt_provider", "sarvam"}, {"sarvam_api_key", "sk_test_abcd1234"}, {"stt_language", ""},
          {"local_model", "auto"},    {"hotkey", "right_control"},          {"max_recording_mins", 20},
          {"dictionary", Json::array()}, {"replacements", Json::array()},   {"save_history", true},
          {"user_name", ""},          {"onboarded", true}};
}

inline Json history_records(int count, int64_t newest_ms) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    int64_t at = newest_ms - static_cast<int64_t>(count - 1 - i) * 3'600'000;
    out.push_back({{"at", at},
                   {"words", 5 + i % 30},
                   {"audio_secs", 2.5 + (i % 7)},
                   {"latency_ms", 300 + i % 500},
                   {"app", i % 3 == 0 ? "Mail" : "Notes"},
                   {"provider", "sarvam"},
                   {"polished", false},
                   {"dictionary_fixes", i % 4 == 0 ? 1 : 0},
                   {"text", "dictation number " + std::to_string(i)}});
  }
  return out;
}

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override { start_desktop(1400, 1000); }

  // A private desktop of this size with an empty data directory.
  void start_desktop(int width, int height) {
    SessionOptions options;
    options.width = width;
    options.height = height;
    desktop_ = std::make_unique<DesktopSession>(options);
    std::filesystem::create_directories(data_dir());
  }

  void TearDown() override {
    driver_.reset();
    desktop_.reset();
  }

  std::filesystem::path data_dir() const { return desktop_->home() / ".local/share/com.parloo.app"; }

  void write_settings(const Json& settings) { write_file(data_dir() / "settings.json", settings.dump()); }
  void write_history(const Json& records) { write_file(data_dir() / "history.json", records.dump()); }

  Json settings_file() {
    Json v = Json::parse(read_file(data_dir() / "settings.json"), nullptr, false);
    return v.is_discarded() ? Json() : v;
  }

  // Saves run asynchronously: waits until the file satisfies pred.
  bool wait_settings(const std::function<bool(const Json&)>& pred) {
    return wait_until([&] { return pred(settings_file()); }, 10s);
  }

  // Starts the program with the pages loaded and rendered.
  void start(std::map<std::string, std::string> extra_env = {}) {
    auto env = desktop_->env();
    for (auto& [key, value] : extra_env) env[key] = value;
    driver_ = std::make_unique<PageDriver>(env, desktop_->home() / "logs" / "webdriver.log");
    driver_->open(PARLOO_BINARY, {"--allow-automation"});
    main_window_ = driver_->window();
    ASSERT_TRUE(driver_->wait_for("document.documentElement.dataset.ready === 'true'", 30s))
        << "the main page never finished its first render";
  }

  // What the driver and the program wrote to standard error (for failure messages).
  // Only the program's own lines: those starting with a module tag.
  std::string program_log() {
    std::string log = read_file(desktop_->home() / "logs" / "webdriver.log");
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      if (log[start] == '[') out += log.substr(start, end - start + 1);
      start = end + 1;
    }
    return out;
  }

  void go(const std::string& page) { driver_->click(".nav-item[data-page=\"" + page + "\"]"); }

  std::string toast_text() { return driver_->text("#toast"); }
  bool toast_shown(const std::string& text) {
    return driver_->wait_for("document.getElementById('toast').classList.contains('show') && "
                             "document.getElementById('toast').textContent === " +
                             Json(text).dump());
  }
  bool error_toast_shown() {
    return driver_->wait_for("document.getElementById('toast').classList.contains('show') && "
                             "document.getElementById('toast').classList.contains('error')");
  }
  void wait_toast_gone() { driver_->wait_for("!document.getElementById('toast').classList.contains('show')", 6s); }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<PageDriver> driver_;
  std::string main_window_;
};

// The cloud speech service on loopback: every request gets the transcript
// set by the test, or the status it sets instead.
class FakeSpeechService {
 public:
  FakeSpeechService() {
    server_.Post("/speech-to-text", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (status_ != 200) {
        res.status = status_;
        res.set_content(R"({"error":{"message":"quota exceeded"}})", "application/json");
        return;
      }
      res.set_content(Json({{"transcript", transcript_}}).dump(), "application/json");
    });
    // HEAD requests (the warm-up) reach the GET handlers.
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([&] { return server_.is_running(); }, 5s);
  }
  ~FakeSpeechService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    transcript_ = std::move(text);
    status_ = status;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string transcript_ = "hello";
  int status_ = 200;
  int requests_ = 0;
};

// Records every change of the pill and the bubble into window.__log.
inline const char* kOverlayRecorder = R"(
  window.__log = [];
  const pill = document.getElementById('pill');
  const bubble = document.getElementById('bubble');
  const snap = () => ({
    state: pill.dataset.state,
    pillHidden: pill.classList.contains('hidden'),
    error: pill.classList.contains('error'),
    text: document.getElementById('pill-text').textContent,
    timer: document.getElementById('timer').textContent,
    bubble: bubble.textContent,
    bubbleHidden: bubble.classList.contains('hidden'),
    lvl: parseFloat(pill.style.getPropertyValue('--lvl') || '0'),
  });
  const note = () => {
    const s = snap();
    const last = window.__log[window.__log.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(s)) window.__log.push(s);
  };
  new MutationObserver(note).observe(document.body, {subtree: true, attributes: true, childList: true, characterData: true});
  note();
  return true;
)";

}  // namespace parloo::testing
