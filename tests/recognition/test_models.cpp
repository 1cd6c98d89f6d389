// Model files: the catalogue, presence, the recommended and effective model,
// downloads from a loopback repository, deletion, and the model commands.
// Long on purpose: the cases share one loopback repository and its models.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "core/jsonio.h"
#include "recognition/local_stt.h"
#include "recognition/model_catalogue.h"
#include "recognition/model_downloads.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"
#include "support.h"
#include "test_stt_support.h"

using namespace parloo;
using parloo::testing::FakeRepo;
using parloo::testing::FixtureOptions;
using parloo::testing::TempDir;

namespace fs = std::filesystem;

namespace {

// Progress events are spaced by this step, and the comparison is strict: a body of exactly
// 2,097,152 bytes gives only the closing event, while one byte more gives a progress event first.
constexpr uint64_t kTwoMiB = 2097152;

Settings with_model(std::string local_model, std::string key = "") {
  Settings settings;
  settings.local_model = std::move(local_model);
  settings.sarvam_api_key = std::move(key);
  return settings;
}

// The list is captured by value, so the returned test stays valid after the argument is gone. Ids
// are compared exactly, case included, which lets a case describe the files present without
// creating them.
PresenceTest present_only(std::vector<std::string> ids) {
  return [ids](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
}

struct Event {
  std::string name;
  std::string window;
  // The text exactly as emitted, kept beside the parsed form because key order and spacing are
  // lost in parsing and one test compares them.
  std::string raw;
  Json payload;
};

// Collects "model-download" events from any thread.
struct Events {
  std::mutex mutex;
  std::vector<Event> list;
  // The callable holds a pointer to this object, so the Events must outlive every download that
  // was given it. The lock is shared with take(), since a download may run on a thread other than
  // the test's.
  EventEmitter emitter() {
    return [this](std::string_view event, std::string_view window, const std::string& payload) {
      std::lock_guard lock(mutex);
      list.push_back({std::string(event), std::string(window), payload, Json::parse(payload)});
    };
  }
  // Returns a copy and leaves the list as it was. A test that measures a second download has to
  // clear `list` itself, or the earlier events are counted again.
  std::vector<Event> take() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// A valid model file's bytes (the nano fixture), of its own size or padded
// to an exact one.
const std::string& model_body(uint64_t exact_size = 0) {
  static std::mutex mutex;
  static std::map<uint64_t, std::string> bodies;
  std::lock_guard lock(mutex);
  auto& body = bodies[exact_size];
  if (body.empty()) {
    FixtureOptions options;
    options.exact_size = exact_size;
    body = parloo::testing::read_file(parloo::testing::cached_whisper_model(parloo::testing::kNanoShape, options));
  }
  return body;
}

// Inside the size class of "tiny" (75 MB): a download without a length
// must be at least half of it.
constexpr uint64_t kTinyClassBody = 40 * 1024 * 1024;

// A loopback server for answers httplib will not give: it reads one
// request, writes `answer` as it is and closes the connection.
class RawServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so url() can be used as soon as the constructor
  // returns: an early client waits in the queue until accept.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  // Called once the client is done: ends the accept and the connection
  // (which the client may keep open for reuse).
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      // serve_one clears connection_ and closes the descriptor under this same lock. Without it,
      // the number could be closed and handed to another socket between the test and the shutdown.
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    // The shutdowns above wake the thread from accept or recv, so the join ends. The listener is
    // closed only afterwards, because the thread may use its descriptor until then.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }

 private:
  void serve_one() {
    int fd = ::accept(listener_, nullptr, nullptr);
    // Reached when the destructor shuts the listener down before any client has connected, for
    // instance when a download fails before following the redirect.
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      connection_ = fd;
    }
    std::string request;
    char buffer[4096];
    // A blank line ends the request headers, and a GET has no body, so nothing more needs reading.
    // The whole text is searched each time because the four bytes may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    size_t sent = 0;
    while (sent < answer_.size()) {
      // send may take only part of the answer, hence the loop. The client may also hang up early
      // once it has refused the answer; MSG_NOSIGNAL turns that into an error return instead of a
      // signal that would end the whole test program.
      ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending side is shut so far. Reading on until the client closes, or the destructor
    // shuts the connection, avoids a close with unread input, which could reset the connection and
    // lose answer bytes the client has not read yet.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    std::lock_guard lock(mutex_);
    connection_ = -1;
    ::close(fd);
  }
  std::string answer_;
  int listener_ = -1;
  std::mutex mutex_;
  int connection_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each piece is its length in hexadecimal, a line end, the bytes and another line end. Ten bytes
// in pieces of four become chunks headed 4, 4 and 2, as substr clips the last. Without
// `last_chunk` the closing zero chunk is left out, so the stream stops without saying it is
// complete. `piece` must be above zero or the loop never advances.
std::string chunked_encoding(std::string_view body, size_t piece, bool last_chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  if (last_chunk) out += "0\r\n\r\n";
  return out;
}

// A body sent in pieces of `piece` bytes, with a pause before each.
FakeRepo::Handler chunked(std::string body, size_t piece, std::chrono::milliseconds pause = {}) {
  // The body is captured by value in both lambdas, since the server calls them after this function
  // has returned. httplib calls the provider repeatedly with the offset reached so far; once that
  // equals the body size, done() writes the closing chunk, so the client sees a complete body of
  // unannounced length.
  return [body, piece, pause](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [body, piece, pause](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (pause.count() > 0) std::this_thread::sleep_for(pause);
                                       size_t n = std::min(piece, body.size() - offset);
                                       sink.write(body.data() + offset, n);
                                       return true;
                                     });
  };
}

// Tests run against one process-wide models directory setting, one model cache and one loopback
// repository, so SetUp clears all three before pointing the directory into a fresh temporary home.
// The path is only named here, not created: tests that place files there create it first, and
// others check that it stays absent.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    silence_library_logs();
    FakeRepo::instance().reset();
    reset_models_dir_for_test();
    // A model loaded by an earlier test would otherwise stay cached and could answer for a file
    // that this test's directory does not have.
    unload();
    models = home.path() / "data" / "models";
    ASSERT_TRUE(set_models_dir(models));
  }
  void TearDown() override {
    FakeRepo::instance().sync();
    unload();
    reset_models_dir_for_test();
  }
  // Runs on the caller's thread and returns when the download has ended, so files and events can
  // be checked straight afterwards. Tests that need something to happen during a download call it
  // from a thread of their own.
  Status download(const std::string& id) { return download_model(client, id, events.emitter()); }
  FakeRepo& repo() { return FakeRepo::instance(); }
  TempDir home;
  fs::path models;
  HttpClient client;
  Events events;
};

}  // namespace

// The order is part of the contract: other tests here take element 0 of the listing for tiny and
// element 1 for base.
TEST(Catalogue, FixedTableInOrder) {
  const auto& catalogue = model_catalogue();
  ASSERT_EQ(catalogue.size(), 4u);
  EXPECT_EQ(catalogue[0].id, "tiny");
  EXPECT_EQ(catalogue[1].id, "base");
  EXPECT_EQ(catalogue[2].id, "small");
  EXPECT_EQ(catalogue[3].id, "large-v3-turbo-q5_0");
  EXPECT_EQ(catalogue[3].name, "Whisper Large v3 Turbo (compact)");
  EXPECT_EQ(catalogue[2].description,
            "Better accuracy, especially for Hindi and other non-English speech. About 2\u00d7 slower than Base.");
  const uint32_t sizes[] = {75, 142, 466, 547};
  const uint32_t memory[] = {2, 4, 8, 16};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(catalogue[i].size_mb, sizes[i]);
    EXPECT_EQ(catalogue[i].min_ram_gb, memory[i]);
  }
  EXPECT_TRUE(is_catalogue_model("small"));
  EXPECT_FALSE(is_catalogue_model("Small"));
  EXPECT_FALSE(is_catalogue_model("../base"));
}

TEST(Catalogue, RecommendedModel) {
  // The limits sit slightly below the nominal 4, 8 and 16 GB, as a machine reports a little less
  // than its fitted memory. 3.4 gives tiny but 3.5 already gives base; 7.49 is still base and 7.6
  // is small; 15.6 reaches the large model. Zero falls to the smallest.
  const std::pair<double, const char*> cases[] = {
      {15.6, "large-v3-turbo-q5_0"}, {7.6, "small"}, {3.4, "tiny"}, {0.0, "tiny"},
      {3.5, "base"},                 {7.49, "base"}, {64, "large-v3-turbo-q5_0"},
  };
  for (const auto& [ram, id] : cases) EXPECT_EQ(recommended_model_for(ram), id) << ram;
}

TEST(Catalogue, EffectiveModel) {
  struct Case {
    const char* name;
    Settings settings;
    double ram;
    std::vector<std::string> present;
    const char* expected;
  };
  // Memory and presence are passed in, so no case depends on the machine. With "auto" and a key, 8
  // GB asks for small but settles for base when only base is there; with neither present it stays
  // small. A key of blanks counts as no key and gives base even at 32 GB. Memory of zero gives
  // base here, not the tiny of the recommendation. Any other text is returned unchanged, absent or
  // not.
  const Case cases[] = {
      {"auto, key, 7.4 GB", with_model("auto", "k"), 7.4, {}, "base"},
      {"auto, key, 8 GB, only base present", with_model("auto", "k"), 8, {"base"}, "base"},
      {"auto, key, 8 GB, neither present", with_model("auto", "k"), 8, {}, "small"},
      {"auto, key, 8 GB, small present", with_model("auto", "k"), 8, {"small", "base"}, "small"},
      {"auto, blank key, 32 GB", with_model("auto", "  "), 32, {"small"}, "base"},
      {"auto, unreadable memory", with_model("auto", "k"), 0, {}, "base"},
      {"explicit model, absent", with_model("small", ""), 32, {"base"}, "small"},
      {"empty text stays", with_model("", "k"), 32, {"base"}, ""},
      {"Auto is not auto", with_model("Auto", "k"), 32, {"base"}, "Auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_local_model_for(c.settings, c.ram, present_only(c.present)), c.expected) << c.name;
  }
}

TEST(Catalogue, MachineFacts) {
  EXPECT_GT(ram_gb(), 0.0);
  // Compared exactly on purpose: a figure that followed free memory instead of the installed
  // amount could differ between the two calls.
  EXPECT_EQ(ram_gb(), ram_gb());
  EXPECT_EQ(machine_info_json(15.5), "{\"ram_gb\":15.5}");
  // A whole number keeps its decimal part, so the field always reads as a floating-point value in
  // these outputs.
  EXPECT_EQ(machine_info_json(16), "{\"ram_gb\":16.0}");
}

TEST_F(Downloads, PresenceAndListing) {
  EXPECT_FALSE(is_model_downloaded("small"));
  fs::create_directories(models);
  // A partial file must not count as a model. Only the .bin name does, which is why a download can
  // write beside it without the model appearing present too early.
  parloo::testing::write_file(models / "ggml-small.part", "partial");
  EXPECT_FALSE(is_model_downloaded("small"));
  parloo::testing::write_file(models / "ggml-small.bin", "");
  EXPECT_TRUE(is_model_downloaded("small"));  // presence reads no content
  EXPECT_FALSE(is_model_downloaded("../models/ggml-small"));
  EXPECT_EQ(model_path("base").value(), models / "ggml-base.bin");

  auto list = Json::parse(model_infos_json(local_models()));
  ASSERT_EQ(list.size(), 4u);
  int recommended = 0;
  for (const auto& item : list) {
    EXPECT_EQ(item["downloaded"], item["id"] == "small");
    // Which entry is recommended depends on the memory of the machine running the test, so only
    // the number of recommended entries is fixed.
    recommended += item["recommended"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(recommended, 1);

  // Compared as text rather than parsed, which pins the key order and the absence of spaces as
  // well as the values.
  ModelInfo info{"tiny", "Whisper Tiny", "d", 75, true, 2, false};
  EXPECT_EQ(model_infos_json({info}),
            "[{\"id\":\"tiny\",\"name\":\"Whisper Tiny\",\"description\":\"d\",\"size_mb\":75,"
            "\"downloaded\":true,\"min_ram_gb\":2,\"recommended\":false}]");

  // With no directory set, presence is simply false, while asking for a path is an error that
  // names the reason.
  reset_models_dir_for_test();
  EXPECT_FALSE(is_model_downloaded("small"));
  EXPECT_EQ(model_path("small").error().message, kModelsDirNotSet);
}

TEST_F(Downloads, FollowsTheRedirectAndStoresTheFinalBody) {
  const std::string body = model_body();
  // The first handler answers the repository address and the second the file store. matches[1] is
  // the file name taken from the request path, so the redirect points to the same name under
  // /files/.
  repo().reset(
      [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/files/" + req.matches[1].str());
        // The redirect has a body of its own. None of it may reach the stored file or the byte
        // counts, which the comparisons below would show.
        res.set_content("Found. Redirecting to the file store", "text/plain");
      },
      [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
  auto status = download("tiny");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-tiny.bin"), body);
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));
  EXPECT_EQ(repo().paths(), (std::vector<std::string>{"/repo/resolve/main/ggml-tiny.bin", "/files/ggml-tiny.bin"}));
  // The fixture does not go past one progress step, so the closing event is the only one. It gives
  // the full size in both fields.
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "model-download");
  EXPECT_EQ(sent[0].window, "");
  const std::string size = std::to_string(body.size());
  EXPECT_EQ(sent[0].raw, "{\"id\":\"tiny\",\"downloaded\":" + size + ",\"total\":" + size + "}");
}

TEST_F(Downloads, RedirectToAFailureIsAFailure) {
  repo().reset(
      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/files/gone"); },
      [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
      });
  auto status = download("tiny");
  ASSERT_FALSE(status.ok());
  // The message must report the final answer, not the redirect that led to it.
  EXPECT_NE(status.error().message.find("404 Not Found"), std::string::npos) << status.error().message;
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));
}

TEST_F(Downloads, ServerErrors) {
  for (int code : {404, 500}) {
    repo().reset([code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content("nope", "text/plain");
    });
    auto status = download("base");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(std::to_string(code)), std::string::npos) << status.error().message;
    EXPECT_FALSE(fs::exists(models / "ggml-base.part"));
    EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
  }
  // A refused answer sends no progress at all, not even a closing event.
  EXPECT_TRUE(events.take().empty());
}

TEST_F(Downloads, ShortBodyIsIncompleteAndRemoved) {
  repo().reset([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::string part(999, 'x');
                               sink.write(part.data(), part.size());
                               return false;  // close the connection one byte short
                             });
  });
  auto status = download("base");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Download was incomplete (999 of 1000 bytes); please try again");
  EXPECT_FALSE(fs::exists(models / "ggml-base.part"));
  EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
  EXPECT_TRUE(events.take().empty());
}

// 40 MiB arrive in chunks with no length announced. Progress events therefore carry a total of 0,
// and only the closing event, when the size is known, has it in both fields.
TEST_F(Downloads, UnannouncedLengthWithinTheSizeClassReportsTotalZero) {
  const std::string& body = model_body(kTinyClassBody);
  repo().reset(chunked(body, 65536));
  auto status = download("tiny");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(fs::file_size(models / "ggml-tiny.bin"), body.size());
  auto sent = events.take();
  ASSERT_GE(sent.size(), 3u);
  uint64_t previous = 0;
  // The last event is left out, being the closing one. Each step must exceed 2 MiB, measured from
  // the previous event rather than from fixed multiples, so 40 MiB allow at most 19 progress
  // events.
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].payload["total"], 0) << i;
    uint64_t downloaded = sent[i].payload["downloaded"];
    EXPECT_GT(downloaded - previous, kTwoMiB) << i;
    previous = downloaded;
  }
  EXPECT_EQ(sent.back().payload["downloaded"], body.size());
  EXPECT_EQ(sent.back().payload["total"], body.size());
}

TEST_F(Downloads, ProgressEventsEveryTwoMebibytes) {
  // Exactly 2 MiB: only the last event.
  repo().reset([](const httplib::Request&, httplib::Response& res) {
    res.set_content(model_body(kTwoMiB), "application/octet-stream");
  });
  ASSERT_TRUE(download("tiny").ok());
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["downloaded"], kTwoMiB);
  EXPECT_EQ(sent[0].payload["total"], kTwoMiB);

  // One byte more: one progress event, then the last one.
  ASSERT_TRUE(delete_model("tiny").ok());
  events.list.clear();
  repo().reset([](const httplib::Request&, httplib::Response& res) {
    res.set_content(model_body(kTwoMiB + 1), "application/octet-stream");
  });
  ASSERT_TRUE(download("tiny").ok());
  sent = events.take();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& event : sent) {
    // The step is exceeded only by the very last byte, at 2,097,153, so the progress event already
    // carries the full size and the closing event repeats it.
    EXPECT_EQ(event.payload["downloaded"], kTwoMiB + 1);
    EXPECT_EQ(event.payload["total"], kTwoMiB + 1);
  }
}

TEST_F(Downloads, SlowServerStillCompletes) {
  const std::string body = model_body();
  repo().reset([body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               // The provider is called again with the new offset until the
                               // announced size is reached; min keeps the last piece from reading
                               // past the body.
                               sink.write(body.data() + offset, std::min<size_t>(131072, body.size() - offset));
                               return true;
                             });
  });
  ASSERT_TRUE(download("base").ok());
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-base.bin"), body);
}

TEST_F(Downloads, AlreadyPresentReturnsAtOnce) {
  fs::create_directories(models);
  // The content is no valid model, and the download still succeeds without a request: presence
  // alone decides, and the existing file is neither checked nor replaced.
  parloo::testing::write_file(models / "ggml-base.bin", "present");
  ASSERT_TRUE(download("base").ok());
  EXPECT_TRUE(repo().paths().empty());
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-base.bin"), "present");
}

// The id is matched against the catalogue before anything else, so a refused one, the empty id
// included, causes no request and does not even create the models directory.
TEST_F(Downloads, UnknownIdsTouchNothing) {
  for (const char* id : {"../evil", "medium", "Base", ""}) {
    auto fetched = download(id);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().message, "Unknown model '" + std::string(id) + "'");
    auto deleted = delete_model(id);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message, "Unknown model '" + std::string(id) + "'");
  }
  EXPECT_TRUE(repo().paths().empty());
  EXPECT_FALSE(fs::exists(models));
}

// The handler holds the first answer back until `release` is set, so the second request surely
// falls inside the first download. Both waits use a predicate, so a notification sent before the
// wait begins is not lost, and a 30 second limit, so a failure does not hang the run.
TEST_F(Downloads, OneAtATime) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool started = false;
  repo().reset([&](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock lock(mutex);
      started = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    }
    res.set_content(model_body(), "application/octet-stream");
  });
  Status first;
  std::thread runner([&] { first = download("tiny"); });
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; });
  }
  // A different model is requested on purpose: the guard covers downloads as a whole, not each id
  // separately.
  auto second = download("base");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "A download is already in progress");
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  runner.join();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-tiny.bin"), model_body());

  // The content type "x" is no obstacle: the model is judged by its bytes, not by what the server
  // calls them.
  repo().reset([](const httplib::Request&, httplib::Response& res) { res.set_content(model_body(), "x"); });
  ASSERT_TRUE(download("base").ok()) << "the guard is clear again";
}

// Cancelled while the body flows, before the server answers, or asking for
// another model: only the running model's download stops, its partial
// file goes, and the next download runs.
TEST_F(Downloads, CancelStopsTheRunningDownloadAndRemovesItsPart) {
  const std::string& body = model_body(kTwoMiB);
  // Polls for up to 1000 times 10 ms, about ten seconds, and then gives the condition's last
  // value, so a condition that never comes true fails the assertion instead of hanging.
  auto soon = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  struct Case {
    std::string name;
    bool before_the_answer;
  };
  for (const Case& c : {Case{"while the body flows", false}, Case{"before the server answers", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> requested{false};
    repo().reset([&, c](const httplib::Request&, httplib::Response& res) {
      requested = true;
      // Keeps the response headers back for 1.5 seconds, so the cancel arrives while the client is
      // still waiting for an answer and no body data can have woken it.
      if (c.before_the_answer) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 // 2 MiB in pieces of 16 KiB are 128 pieces, and at 50 ms each the
                                 // body takes at least 6.4 seconds. That leaves ample time to
                                 // cancel before it is complete.
                                 sink.write(body.data() + offset, std::min<size_t>(16384, body.size() - offset));
                                 return true;
                               });
    });
    Status result;
    std::thread runner([&] { result = download("tiny"); });
    ASSERT_TRUE(soon([&] { return requested.load(); }));
    // The partial file shows that the answer was accepted and the body is being stored. In the
    // other case there is nothing to wait for beyond the request itself.
    if (!c.before_the_answer) {
      ASSERT_TRUE(soon([&] { return fs::exists(models / "ggml-tiny.part"); }));
    }
    // Another model's cancel, and an unknown one, leave it running.
    auto other = cancel_download("base");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "No download of 'base' is running");
    EXPECT_FALSE(cancel_download("../tiny").ok());
    EXPECT_TRUE(cancel_download("tiny").ok());
    // `result` is written by the runner thread, so it may be read only after the join.
    runner.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kDownloadCancelled);
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin"));
    FakeRepo::instance().sync();
  }
  // Nothing running is said as such. Then the next download completes.
  auto idle = cancel_download("tiny");
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().message, "No download of 'tiny' is running");
  repo().reset([](const httplib::Request&, httplib::Response& res) { res.set_content(model_body(), "x"); });
  ASSERT_TRUE(download("tiny").ok());
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-tiny.bin"), model_body());
}

// Each failure leaves the download by a different way out: no directory set, then a directory that
// cannot be made. If either kept the guard, the last download would be refused as already in
// progress.
TEST_F(Downloads, GuardIsClearedOnEveryFailure) {
  reset_models_dir_for_test();
  auto unset = download("tiny");
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message, kModelsDirNotSet);

  // A models directory that cannot be created: a file stands in its way.
  fs::create_directories(home.path() / "data");
  // A regular file in the middle of the path makes creating the directory fail whatever the user's
  // permissions, so this also works when the tests run as root.
  parloo::testing::write_file(home.path() / "blocked", "file");
  ASSERT_TRUE(set_models_dir(home.path() / "blocked" / "models"));
  auto blocked = download("tiny");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().message.find("blocked"), std::string::npos) << blocked.error().message;

  reset_models_dir_for_test();
  ASSERT_TRUE(set_models_dir(models));
  repo().reset([](const httplib::Request&, httplib::Response& res) { res.set_content(model_body(), "x"); });
  EXPECT_TRUE(download("tiny").ok());
}

TEST_F(Downloads, CreatesTheDirectoryAndTruncatesAnEarlierPart) {
  fs::create_directories(models);
  // Were the new bytes added after these, the stored file would begin with them and the comparison
  // would fail. A leftover part is started afresh, not resumed.
  parloo::testing::write_file(models / "ggml-tiny.part", std::string(10000, 'z'));
  repo().reset([](const httplib::Request&, httplib::Response& res) { res.set_content(model_body(), "x"); });
  ASSERT_TRUE(download("tiny").ok());
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-tiny.bin"), model_body());
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));
}

TEST_F(Downloads, Deletion) {
  EXPECT_TRUE(delete_model("small").ok()) << "absent file: nothing to do";
  parloo::testing::install_model(models, "base", parloo::testing::kMicroShape);
  // Loads the model into the cache first, so the check after the deletion shows that the cached
  // copy goes with the file and cannot be used once the model is deleted.
  ASSERT_TRUE(get_model("base").ok());
  ASSERT_TRUE(delete_model("base").ok());
  EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
  EXPECT_FALSE(cached_model_id().has_value());

  reset_models_dir_for_test();
  auto unset = delete_model("base");
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message, kModelsDirNotSet);
}

TEST_F(Downloads, RepositoryAddress) {
  EXPECT_EQ(model_repo_url().value(), repo().base());
  EXPECT_EQ(model_download_url("large-v3-turbo-q5_0").value(),
            repo().base() + "/resolve/main/ggml-large-v3-turbo-q5_0.bin");
}

TEST_F(Downloads, OnlyACompleteModelIsKept) {
  // The cut-short cases need a body over half of the size class. Without an announced length, a
  // smaller one would be refused for its size before its content was looked at.
  const std::string& big = model_body(kTinyClassBody);
  const std::string small = model_body();
  auto send = [](std::string body, const char* type = "application/octet-stream") {
    return [body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); };
  };
  auto status_only = [](int code) {
    return [code](const httplib::Request&, httplib::Response& res) { res.status = code; };
  };
  // With neither a length nor chunks, the end of the connection is the end of the body. A cut is
  // then invisible to HTTP, and only the file's own structure can show that bytes are missing.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    FakeRepo::Handler handler;  // empty: the raw answer below, reached by a redirect
    std::string raw;
    const char* error;  // part of the message
  };
  // Some answers are incomplete by HTTP's own rules, others arrive whole but are no complete
  // model. With a length 100 bytes too small, the client stops there and HTTP is satisfied, so the
  // model check has to find the missing data. With one 100 bytes too large, the connection ends
  // early. The 206 case carries a whole valid model and is still refused: success codes other than
  // 200 do not count.
  const Case cases[] = {
      {"body without a length, cut short", nullptr, cut + big.substr(0, big.size() - 4096), "goes past the end of the file"},
      {"chunked body without its last chunk", nullptr,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_encoding(big, 1 << 20, false),
       "partial"},
      {"length smaller than the file", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(small.size() - 100) + "\r\n\r\n" + small,
       "goes past the end of the file"},
      {"length larger than the body", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(small.size() + 100) + "\r\n\r\n" + small,
       "Download was incomplete"},
      {"HTML page", send("<html><body>Sign in to continue</body></html>", "text/html"),
       "", "not a whisper.cpp model"},
      {"HTML page as large as a model", send(std::string(small.size(), '<'), "text/html"), "",
       "not a whisper.cpp model"},
      {"empty 200", send(""), "", "Download was incomplete (0 bytes"},
      {"unannounced model below the size class", chunked(small, 65536), "", "Download was incomplete"},
      {"204", status_only(204), "", "204 No Content"},
      {"304", status_only(304), "", "304 Not Modified"},
      {"302 without Location", status_only(302), "", "302 Found"},
      {"206",
       [small](const httplib::Request&, httplib::Response& res) {
         res.status = 206;
         res.set_content(small, "application/octet-stream");
       },
       "", "206 Partial Content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawServer> raw;
    if (c.handler) {
      repo().reset(c.handler);
    } else {
      raw = std::make_unique<RawServer>(c.raw);
      // The address is copied into the handler, which therefore does not refer to the raw server
      // after it is destroyed.
      repo().reset([url = raw->url()](const httplib::Request&, httplib::Response& res) { res.set_redirect(url); });
    }
    auto status = download("tiny");
    // Ended before the assertions, when the download has returned: its destructor releases the
    // connection, which the client may still hold open, and the thread waiting on it.
    raw.reset();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(c.error), std::string::npos) << status.error().message;
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin"));
    EXPECT_FALSE(Json::parse(model_infos_json(local_models()))[0]["downloaded"].get<bool>());
  }
  // The same server with a good answer: the model arrives.
  repo().reset(send(small));
  auto good = download("tiny");
  ASSERT_TRUE(good.ok()) << good.error().message;
  EXPECT_TRUE(check_model_file(models / "ggml-tiny.bin").ok());
}

// Sets PARLOO_MODEL_SHA1 for one test: the loopback repository's own files
// stand in for the published ones.
struct TestChecksums {
  // The list has the form id=sum, separated by commas. The variable belongs to the whole process,
  // so the destructor removes it at the end of the scope; otherwise later tests would have their
  // fixtures checked against these sums.
  explicit TestChecksums(const std::string& list) { ::setenv("PARLOO_MODEL_SHA1", list.c_str(), 1); }
  ~TestChecksums() { ::unsetenv("PARLOO_MODEL_SHA1"); }
};

TEST(Catalogue, ChecksumsArePublishedOnesOrTheTestsOwn) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The widely published SHA-1 example for this text, so the hash is checked against an outside
  // value and not only against itself.
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  for (const auto& entry : model_catalogue()) {
    // A SHA-1 is 160 bits, written as 40 hexadecimal digits. Only lower case is accepted, the form
    // sha1_hex gives, so that the two can be compared as text.
    EXPECT_EQ(entry.sha1.size(), 40u) << entry.id;
    EXPECT_EQ(entry.sha1.find_first_not_of("0123456789abcdef"), std::string_view::npos) << entry.id;
  }
  FakeRepo::instance();  // the loopback repository
  {
    TestChecksums sums("tiny=0123,large-v3-turbo-q5_0=4567");
    EXPECT_EQ(expected_model_sha1("tiny"), "0123");
    EXPECT_EQ(expected_model_sha1("large-v3-turbo-q5_0"), "4567");
    EXPECT_EQ(expected_model_sha1("base"), std::nullopt) << "a model the test does not name is not checked";
  }
  // Once the list is gone tiny has no expected sum, although its catalogue entry holds one. With
  // the loopback repository in use the published sums do not apply, which lets the other tests
  // serve small fixtures under real model names.
  EXPECT_EQ(expected_model_sha1("tiny"), std::nullopt);
  EXPECT_EQ(expected_model_sha1("medium"), std::nullopt);
}

// Well formed, so only the checksum can tell: one bit flipped in the weights.
TEST_F(Downloads, ABitFlippedModelIsNotInstalled) {
  const std::string& good = model_body();
  std::string flipped = good;
  // Inverts a single bit ten bytes before the end. The size and every header field stay the same,
  // and the next assertion makes sure the structure check still accepts the result; otherwise the
  // failure below could come from that check instead of the checksum.
  flipped[flipped.size() - 10] ^= 0x04;
  ASSERT_TRUE(check_model_bytes(flipped).ok());
  TestChecksums sums("tiny=" + sha1_hex(good));
  repo().reset([&](const httplib::Request&, httplib::Response& res) { res.set_content(flipped, "x"); });
  auto status = download("tiny");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "The downloaded model is damaged: its SHA-1 checksum does not match the published one; please try again");
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));

  // The expected sum is still set here, so this also shows that a matching model passes the check,
  // not only that a wrong one fails.
  repo().reset([&](const httplib::Request&, httplib::Response& res) { res.set_content(good, "x"); });
  auto fetched = download("tiny");
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-tiny.bin"), good);
}

TEST_F(Downloads, AnAnnouncedSizeFarAboveTheModelIsRefusedBeforeWriting) {
  repo().reset([](const httplib::Request&, httplib::Response& res) {
    // 151 MiB is just over twice the 75 MB listed for tiny. Only 64 KiB are really sent, so the
    // refusal has to rest on the announced length; judged by the received bytes, the error would
    // speak of an incomplete download.
    res.set_content_provider(151ull * 1024 * 1024, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::string start(65536, 'x');
                               sink.write(start.data(), start.size());
                               return false;
                             });
  });
  auto status = download("tiny");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("far more than this model's size"), std::string::npos)
      << status.error().message;
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));
}

TEST_F(Downloads, APartThatIsALinkIsNeverWrittenThrough) {
  fs::create_directories(models);
  const fs::path victim = home.path() / "victim.txt";
  parloo::testing::write_file(victim, "keep me");
  // The failing download comes first and the good one second, so both the clean-up path and the
  // path that installs the file meet the link.
  for (bool good : {false, true}) {
    // Removes the link itself, never the file it points to, and does nothing if it is already
    // gone. Creating the link below would fail if the name were still taken.
    fs::remove(models / "ggml-tiny.part");
    fs::create_symlink(victim, models / "ggml-tiny.part");
    repo().reset([good](const httplib::Request&, httplib::Response& res) {
      res.set_content(good ? model_body() : std::string("<html>no</html>"), "application/octet-stream");
    });
    auto status = download("tiny");
    EXPECT_EQ(status.ok(), good) << (status.ok() ? "" : status.error().message);
    EXPECT_EQ(parloo::testing::read_file(victim), "keep me");
    // Had the link been renamed into place, the .bin name would point to the victim file and the
    // next read or write of the model would go there.
    EXPECT_FALSE(fs::is_symlink(models / "ggml-tiny.bin"));
  }
  EXPECT_EQ(parloo::testing::read_file(models / "ggml-tiny.bin"), model_body());
}

TEST_F(Downloads, RedirectsLeaveThisMachineOnlyOverHttps) {
  // Refused by the redirect check before any connection is tried, so
  // nothing leaves the machine.
  repo().reset([](const httplib::Request&, httplib::Response& res) {
    // The address comes from a range reserved for documentation, so it belongs to no real host.
    res.set_redirect("http://192.0.2.1/ggml-tiny.bin");
  });
  auto status = download("tiny");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "refused to follow a redirect to http://192.0.2.1/ggml-tiny.bin: only https addresses, or http on "
            "this machine, are allowed");
  // Only the first request was made. The redirect was judged from its address, without another
  // request to the repository.
  EXPECT_EQ(repo().paths().size(), 1u);
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.part"));

  // A loop of redirects ends.
  repo().reset([](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path); });
  auto looping = download("tiny");
  ASSERT_FALSE(looping.ok());
  EXPECT_NE(looping.error().message.find("too many redirects"), std::string::npos) << looping.error().message;
}

// The four commands through the program's command line, in a home of their own.
class ModelCommands : public ::testing::Test {
 protected:
  // Starts the real program as `call <name> [args]` and waits for it to exit. In these tests exit
  // code 0 is success, 1 a command that failed and 2 arguments that were not accepted. The default
  // address is evaluated at each call, so the loopback repository exists before the program runs.
  parloo::testing::ProcessResult call(const std::string& name, const std::string& args = "",
                                      const std::string& repo_url = FakeRepo::instance().base(),
                                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {PARLOO_BINARY, "call", name};
    if (!args.empty()) argv.push_back(args);
    // insert does not replace a key that is already there, so a value given by the test wins over
    // these defaults. HOME and the data directory both point into the temporary home, which keeps
    // the user's own models and settings out of reach.
    env.insert({{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"PARLOO_MODEL_REPO_URL", repo_url}});
    return parloo::testing::run_process(argv, env);
  }
  // The directory the program derives from XDG_DATA_HOME. The setting made in this process with
  // set_models_dir has no effect on a child process, so the path is built here separately.
  fs::path models() const { return home.path() / "data" / "com.parloo.app" / "models"; }
  TempDir home;
};

TEST_F(ModelCommands, ListDownloadAndDelete) {
  FakeRepo::instance().reset(
      [](const httplib::Request&, httplib::Response& res) { res.set_content(model_body(), "x"); });
  auto listed = call("local_models");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(listed.out.substr(0, 60), "[{\"id\":\"tiny\",\"name\":\"Whisper Tiny\",\"description\":\"Fastest, ");
  for (const auto& item : list) EXPECT_FALSE(item["downloaded"].get<bool>());

  auto machine = call("machine_info");
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  EXPECT_GT(Json::parse(machine.out)["ram_gb"].get<double>(), 0.0);

  auto fetched = call("download_model", "{\"id\": \"base\"}");
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  // A command without a result prints null, and nothing else may appear on standard output,
  // progress included.
  EXPECT_EQ(fetched.out, "null\n");
  EXPECT_EQ(parloo::testing::read_file(models() / "ggml-base.bin"), model_body());
  // Each call is a new process with no memory of the download, so the presence shown here can only
  // come from the disk.
  EXPECT_TRUE(Json::parse(call("local_models").out)[1]["downloaded"].get<bool>());

  auto unknown = call("delete_model", "{\"id\": \"../../settings\"}");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Unknown model '../../settings'\n");

  // Argument names are case-sensitive. The call is refused as malformed, with code 2 rather than
  // 1, before any command work, so the model must still be there.
  auto misspelled = call("delete_model", "{\"ID\": \"base\"}");
  EXPECT_EQ(misspelled.exit_code, 2);
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));

  auto deleted = call("delete_model", "{\"id\": \"base\"}");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
}

// A refused address must stop the command instead of being ignored, or a mistyped override would
// quietly download from the public repository. It fails early enough that the models directory is
// not created.
TEST_F(ModelCommands, ARefusedRepositoryOverrideIsAnErrorNotTheRealRepository) {
  FakeRepo::instance().reset();
  auto fetched = call("download_model", "{\"id\": \"tiny\"}", "http://example.com");
  EXPECT_EQ(fetched.exit_code, 1);
  EXPECT_EQ(fetched.err,
            "PARLOO_MODEL_REPO_URL is refused: it must be an http address on this machine (127.0.0.0/8, "
            "localhost or [::1]); unset it to use the real service\n");
  EXPECT_FALSE(fs::exists(models()));
  EXPECT_TRUE(FakeRepo::instance().paths().empty());
}

TEST_F(ModelCommands, ABitFlippedModelIsAClearError) {
  std::string flipped = model_body();
  flipped[flipped.size() - 10] ^= 0x01;
  FakeRepo::instance().reset([flipped](const httplib::Request&, httplib::Response& res) { res.set_content(flipped, "x"); });
  // The expected sum goes through the child's environment, as the check runs there. It is taken
  // from the unflipped body, so the served bytes cannot match it.
  auto fetched = call("download_model", "{\"id\": \"base\"}", FakeRepo::instance().base(),
                      {{"PARLOO_MODEL_SHA1", "base=" + sha1_hex(model_body())}});
  EXPECT_EQ(fetched.exit_code, 1);
  EXPECT_EQ(fetched.err,
            "The downloaded model is damaged: its SHA-1 checksum does not match the published one; please try again\n");
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(models() / "ggml-base.part"));
}

// Two command lines (no instance running) downloading one model: the
// second is refused and leaves the first's file alone; a cancel from a
// third process stops the first, which keeps nothing.
TEST_F(ModelCommands, ADownloadInAnotherProcessIsRefusedAndCancelReachesIt) {
  // Slow on purpose, as in the test within one process: 128 pieces at 50 ms keep the first
  // download running for at least 6.4 seconds, while several further processes have to start and
  // finish.
  const std::string& body = model_body(kTwoMiB);
  FakeRepo::instance().reset([&body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&body](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               sink.write(body.data() + offset, std::min<size_t>(16384, body.size() - offset));
                               return true;
                             });
  });
  parloo::testing::ProcessResult first;
  std::thread runner([&] { first = call("download_model", "{\"id\": \"tiny\"}"); });
  bool started = false;
  // Waits up to 20 seconds, twice as long as the in-process test, because a program has to start
  // first. The partial file is the sign visible from outside that the first download is under way.
  for (int i = 0; i < 2000 && !started; ++i) {
    started = fs::exists(models() / "ggml-tiny.part");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);

  auto second = call("download_model", "{\"id\": \"tiny\"}");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "A download is already in progress\n");
  // The second process uses the same file name, so it has to be refused before it opens, empties
  // or cleans up the part.
  EXPECT_TRUE(fs::exists(models() / "ggml-tiny.part")) << "the first download's file is its own";

  auto other = call("cancel_download", "{\"id\": \"base\"}");
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "No download of 'base' is running\n");

  auto cancelled = call("cancel_download", "{\"id\": \"tiny\"}");
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "null\n");
  // Waits for the first process to end; only then has the runner filled `first`, and only then is
  // its clean-up of the partial file finished.
  runner.join();
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, std::string(kDownloadCancelled) + "\n");
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.part"));
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));

  // The first process has exited, so nothing it used to announce its download may remain and make
  // a later cancel appear to succeed.
  auto idle = call("cancel_download", "{\"id\": \"tiny\"}");
  EXPECT_EQ(idle.exit_code, 1);
  EXPECT_EQ(idle.err, "No download of 'tiny' is running\n");
  FakeRepo::instance().sync();
}
