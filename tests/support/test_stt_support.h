// Loopback stand-ins for the cloud speech service and the model repository,
// real HTTP servers on 127.0.0.1 that record what they were sent.
//
// The program reads PARLOO_SARVAM_URL and PARLOO_MODEL_REPO_URL once per
// process, so each test program shares one server of each kind, started on
// first use; tests reset its behaviour and records at their start.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/wav.h"
#include "recognition/stt.h"

#if defined(__SANITIZE_THREAD__)
// The test servers' library (Debian's cpp-httplib) is not built with
// ThreadSanitizer: its worker threads synchronise in code TSan cannot see,
// and the libc calls it makes are reported as races. Only reports whose
// caller is that library are silenced; the program's own code is checked.
// Defined here: each test program includes this header from its one source file.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace parloo::testing {

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_max_count(1000);
    // Idle keep-alive connections hold a server thread (and its stop) this long.
    server_.set_keep_alive_timeout(5);
    server_.set_tcp_nodelay(true);
  }
  ~LoopbackServer() { stop(); }

  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A loopback port nothing listens on (bound, then closed).
inline int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One multipart part as received.
struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string key;  // api-subscription-key
  bool has_key = false;
  std::vector<ReceivedPart> parts;
  std::string connection;  // remote address and port: one per TCP connection
  float marker = 0;        // first non-zero sample of the audio sent, 0 if none
};

struct CloudAnswer {
  int status = 200;
  std::string body = "{\"transcript\": \"\"}";
  std::chrono::milliseconds delay{0};
};

class FakeSarvam {
 public:
  using Answerer = std::function<CloudAnswer(const ReceivedRequest&)>;

  static FakeSarvam& instance() {
    static FakeSarvam* fake = [] {
      auto* created = new FakeSarvam;
      ::setenv("PARLOO_SARVAM_URL", created->server_.url().c_str(), 1);
      started() = created;
      return created;
    }();
    return *fake;
  }
  static FakeSarvam*& started() {
    static FakeSarvam* fake = nullptr;
    return fake;
  }
  void stop() { server_.stop(); }

  void reset(Answerer answer = nullptr) {
    std::lock_guard lock(mutex_);
    answer_ = answer ? std::move(answer) : [](const ReceivedRequest&) { return CloudAnswer{}; };
    requests_.clear();
    head_connections_.clear();
    heads_ = 0;
    in_flight_ = 0;
    max_in_flight_ = 0;
    gate_ = 0;
  }

  // Requests with another key (stragglers of an earlier test in the same
  // process) are refused and neither recorded nor counted. Empty: any key.
  void accept_only_key(std::string key) {
    std::lock_guard lock(mutex_);
    accepted_key_ = std::move(key);
  }

  // Holds the first `count` requests until that many are in flight at once
  // (or ten seconds pass), so a test can see the client's concurrency.
  void hold_until_in_flight(int count) {
    std::lock_guard lock(mutex_);
    gate_ = count;
  }

  // Orders everything the server threads did so far before what the test
  // does next (answers travel by socket, which ThreadSanitizer does not
  // count as synchronisation). Fixtures call it in TearDown.
  void sync() { std::lock_guard lock(mutex_); }

  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  int max_in_flight() {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  std::set<std::string> connections() {
    std::lock_guard lock(mutex_);
    std::set<std::string> out = head_connections_;
    for (const auto& request : requests_) out.insert(request.connection);
    return out;
  }
  std::string url() const { return server_.url(); }

 private:
  FakeSarvam() {
    reset();
    auto& server = server_.server();
    server.Post("/speech-to-text", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
      ReceivedRequest received;
      received.method = "POST";
      received.path = req.path;
      received.has_key = req.has_header("api-subscription-key");
      received.key = req.get_header_value("api-subscription-key");
      received.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
      if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& part) {
              received.parts.push_back({part.name, part.filename, part.content_type, ""});
              return true;
            },
            [&](const char* data, size_t length) {
              received.parts.back().content.append(data, length);
              return true;
            });
      }
      for (const auto& part : received.parts) {
        if (part.name != "file") continue;
        auto audio = decode_wav(part.content);
        if (!audio) continue;
        for (float x : audio->interleaved) {
          if (x != 0) {
            received.marker = x;
            break;
          }
        }
      }
      Answerer answer;
      {
        std::unique_lock lock(mutex_);
        if (!accepted_key_.empty() && received.key != accepted_key_) {
          res.status = 401;
          return;
        }
        answer = answer_;
        requests_.push_back(received);
        ++in_flight_;
        if (in_flight_ > max_in_flight_) max_in_flight_ = in_flight_;
        if (gate_ > 0) {
          if (in_flight_ >= gate_) {
            gate_ = 0;
            gate_cv_.notify_all();
          } else {
            gate_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gate_ == 0; });
          }
        }
      }
      CloudAnswer reply = answer(received);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      {
        std::lock_guard lock(mutex_);
        --in_flight_;
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      // httplib answers HEAD through the GET handler.
      std::lock_guard lock(mutex_);
      ++heads_;
      head_connections_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
      res.set_content("", "text/plain");
    });
    server_.start();
  }

  LoopbackServer server_;
  std::mutex mutex_;
  std::condition_variable gate_cv_;
  Answerer answer_;
  std::string accepted_key_;
  std::vector<ReceivedRequest> requests_;
  std::set<std::string> head_connections_;
  int heads_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int gate_ = 0;
};

// The model repository: GET <base>/resolve/main/<file>, answered by a handler
// the test installs; requests are counted. The base is
// "<server>/repo", given to the program through PARLOO_MODEL_REPO_URL.
class FakeRepo {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  static FakeRepo& instance() {
    static FakeRepo* fake = [] {
      auto* created = new FakeRepo;
      ::setenv("PARLOO_MODEL_REPO_URL", created->base().c_str(), 1);
      started() = created;
      return created;
    }();
    return *fake;
  }
  static FakeRepo*& started() {
    static FakeRepo* fake = nullptr;
    return fake;
  }
  void stop() { server_.stop(); }

  // Serves `handler` for model files and `files` for /files/<name>, the
  // store a redirect can point at.
  void reset(Handler handler = nullptr, Handler files = nullptr) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    files_ = std::move(files);
    paths_.clear();
  }
  // Orders everything the server threads did so far before what the test
  // does next (answers travel by socket, which ThreadSanitizer does not
  // count as synchronisation). Fixtures call it in TearDown.
  void sync() { std::lock_guard lock(mutex_); }

  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::string base() const { return server_.url() + "/repo"; }
  std::string url() const { return server_.url(); }

 private:
  FakeRepo() {
    auto& server = server_.server();
    server.Get(R"(/repo/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, false);
    });
    server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, true);
    });
    server_.start();
  }
  void serve(const httplib::Request& req, httplib::Response& res, bool file_store) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.path);
      handler = file_store ? files_ : handler_;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
    }
    // The answer reaches the test through a socket, which ThreadSanitizer
    // does not count as synchronisation; passing the lock does.
    std::lock_guard lock(mutex_);
  }

  LoopbackServer server_;
  std::mutex mutex_;
  Handler handler_;
  Handler files_;
  std::vector<std::string> paths_;
};

// Stops the servers after the last test, so that no server thread is still
// serving while the process tears down its libraries.
class StopFakeServers : public ::testing::Environment {
 public:
  void TearDown() override {
    if (auto* sarvam = FakeSarvam::started()) sarvam->stop();
    if (auto* repo = FakeRepo::started()) repo->stop();
  }
};
inline ::testing::Environment* const stop_fake_servers =
    ::testing::AddGlobalTestEnvironment(new StopFakeServers);

// Audio whose pieces (as split_pieces cuts silence) carry markers: piece k
// holds the value (k + 1) / 100 at 100000 samples in, far from any window a
// cut could fall in, and zeros elsewhere.
// All pieces but the last hold 320400 samples.
inline std::vector<float> marked_recording(int pieces, size_t last_piece = 200000) {
  // A shorter last piece would join the one before it.
  if (last_piece <= kLongestPiece - (kSearchStart + kCutOffset)) throw std::invalid_argument("last piece too short");
  const size_t cut = kSearchStart + kCutOffset;
  std::vector<float> samples(cut * static_cast<size_t>(pieces - 1) + last_piece, 0.0f);
  for (int k = 0; k < pieces; ++k) {
    samples[cut * static_cast<size_t>(k) + 100000] = (k + 1) / 100.0f;
  }
  return samples;
}

// The piece number (1-based) a marker stands for, 0 if none.
inline int marker_piece(float marker) { return static_cast<int>(marker * 100.0f + 0.5f); }

}  // namespace parloo::testing
