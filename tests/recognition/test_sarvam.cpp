// The cloud recogniser against a loopback service, and the HTTP client under it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/http.h"
#include "core/wav.h"
#include "recognition/sarvam.h"
#include "test_stt_support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::CloudAnswer;
using parloo::testing::FakeSarvam;
using parloo::testing::ReceivedRequest;

namespace {

// The defaults give a usable key and a known language, so a test names only the setting it is
// about.
Settings cloud_settings(std::string key = "secret-key", std::string language = "hi") {
  Settings settings;
  settings.stt_provider = Provider::Sarvam;
  settings.sarvam_api_key = std::move(key);
  settings.stt_language = std::move(language);
  return settings;
}

// Samples start at byte 44, low byte first. Each byte passes through uint8_t because a plain char
// may be signed, and a negative low byte would otherwise fill the upper bits of the OR. Bytes 0x01
// 0x80 give 0x8001, which is -32767. The index must be below the sample count.
int16_t wav_sample(const std::string& wav, size_t i) {
  return static_cast<int16_t>(static_cast<uint8_t>(wav[44 + 2 * i]) |
                              (static_cast<uint8_t>(wav[45 + 2 * i]) << 8));
}

// Reads four bytes little-endian by starting at the highest one and shifting down, so 10 00 00 00
// in hex gives 16. The string must reach at least to at + 3.
uint32_t wav_u32(const std::string& wav, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(wav[at + i]);
  return v;
}

// The fake service and the usage log are shared by the whole process, so both are reset before
// each test; otherwise requests and entries of one test would be counted in the next. The client
// belongs to the fixture, so each test starts with a new one.
class SarvamService : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSarvam::instance().reset();
    reset_usage_for_test();
  }
  void TearDown() override { FakeSarvam::instance().sync(); }
  FakeSarvam& fake() { return FakeSarvam::instance(); }
  HttpClient client;
};

}  // namespace

TEST(EncodeWav, HeaderAndSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> samples = {1.5f, -2.0f, 0.5f, nan, 0.0f, -0.5f, 1.0f, -1.0f};
  std::string wav = encode_wav(samples);
  ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus 16 bytes for the eight
  // samples, gives 52.
  EXPECT_EQ(wav_u32(wav, 4), 36 + 2 * samples.size());
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav_u32(wav, 16), 16u);
  EXPECT_EQ(wav_u32(wav, 20), 1u | (1u << 16));  // PCM, one channel
  EXPECT_EQ(wav_u32(wav, 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes each.
  EXPECT_EQ(wav_u32(wav, 28), 32000u);
  // Two 16-bit fields read as one word: the low half is the 2 bytes of a sample frame, the high
  // half the 16 bits per sample.
  EXPECT_EQ(wav_u32(wav, 32), 2u | (16u << 16));
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(wav_u32(wav, 40), 2 * samples.size());
  // Out-of-range input is clipped to ±1 and NaN becomes 0. The scale is 32767 on both sides, so
  // -1.0 gives -32767 and not -32768. The fraction is cut off towards zero: 0.5 * 32767 = 16383.5
  // gives 16383, and -0.5 gives -16383.
  const int16_t expected[] = {32767, -32767, 16383, 0, 0, -16383, 32767, -32767};
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(wav_sample(wav, i), expected[i]) << i;
}

// An empty recording is still a complete file: only the two size fields change, to 36 and 0.
TEST(EncodeWav, NoSamplesGiveAHeaderOnly) {
  std::string wav = encode_wav({});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav_u32(wav, 4), 36u);
  EXPECT_EQ(wav_u32(wav, 40), 0u);
}

TEST(EncodeWav, DecodesBackThroughTheWavReader) {
  std::vector<float> samples = {0.25f, -0.25f, 0.0f};
  auto audio = decode_wav(encode_wav(samples));
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 1u);
  ASSERT_EQ(audio->interleaved.size(), 3u);
  // The round trip loses the fraction cut off by the encoder: 0.25 * 32767 = 8191.75 is stored as
  // 8191, which reads back about 0.00003 low, well inside the tolerance.
  EXPECT_NEAR(audio->interleaved[0], 0.25f, 1e-4);
}

TEST(SarvamLanguage, CodeTable) {
  // The setting is trimmed first, then matched with regard to case, so "HI" is not "hi". Both "or"
  // and "od" lead to od-IN. The settings that already have a hyphen pass unchanged, even "x-y",
  // while a bare code outside the table becomes "unknown", as does an empty or blank one.
  const std::pair<const char*, const char*> cases[] = {
      {"hi", "hi-IN"},  {"en-US", "en-US"}, {"or", "od-IN"},   {"od", "od-IN"},
      {"fr", "unknown"}, {"HI", "unknown"},  {"", "unknown"},   {"  ta ", "ta-IN"},
      {"as", "as-IN"},  {"ur", "ur-IN"},    {"x-y", "x-y"},     {" \t", "unknown"},
  };
  for (const auto& [setting, code] : cases) {
    EXPECT_EQ(sarvam_language_code(setting), code) << "'" << setting << "'";
  }
}

TEST(SarvamAnswer, StatusAndBodyRules) {
  std::string long_body;
  // A running alphabet instead of one repeated letter, so that an excerpt taken from the wrong
  // place in the body would not compare equal.
  for (int i = 0; i < 500; ++i) long_body += static_cast<char>('a' + i % 26);
  auto unauthorized = read_sarvam_answer(401, long_body);
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().message, "Sarvam error (401 Unauthorized): " + long_body.substr(0, 300));

  auto limited = read_sarvam_answer(429, "slow down");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message, "Sarvam error (429 Too Many Requests): slow down");

  // Characters, not bytes: 300 two-byte letters are kept whole.
  std::string accented;
  // 400 letters take 800 bytes, and the excerpt of 300 characters takes 600. A limit counted in
  // bytes would keep only 150 letters here.
  for (int i = 0; i < 400; ++i) accented += "\xc3\xa9";
  auto server_error = read_sarvam_answer(500, accented);
  ASSERT_FALSE(server_error.ok());
  EXPECT_EQ(server_error.error().message,
            "Sarvam error (500 Internal Server Error): " + accented.substr(0, 600));

  // Invalid UTF-8 becomes U+FFFD before anything else happens.
  auto invalid = read_sarvam_answer(503, "bad \xff byte");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "Sarvam error (503 Service Unavailable): bad \xef\xbf\xbd byte");

  EXPECT_EQ(read_sarvam_answer(200, "{\"transcript\": \"  hello  \"}").value(), "hello");
  // On a success status, JSON without a string transcript is an empty text and not an error,
  // whether the field is missing, has another type, or the top level is an array. Only a body that
  // does not parse fails.
  EXPECT_EQ(read_sarvam_answer(200, "{}").value(), "");
  EXPECT_EQ(read_sarvam_answer(200, "[1, 2]").value(), "");
  EXPECT_EQ(read_sarvam_answer(200, "{\"transcript\": 5}").value(), "");
  // The JSON escapes decode to a no-break space and an ideographic space, so the trimming has to
  // know Unicode spaces and not just ASCII ones. Status 201 counts as success like 200.
  EXPECT_EQ(read_sarvam_answer(201, "{\"transcript\": \"\\u00a0ok\\u3000\"}").value(), "ok");
  EXPECT_FALSE(read_sarvam_answer(200, "not json").ok());
}

TEST_F(SarvamService, SendsTheDocumentedRequest) {
  fake().reset([](const ReceivedRequest&) { return CloudAnswer{200, "{\"transcript\": \"  namaste  \"}"}; });
  std::vector<float> samples(16000, 0.25f);
  // Key and language both come with surrounding blanks; the checks below expect them trimmed in
  // the header and in the language code.
  auto text = transcribe_cloud(client, cloud_settings("  secret-key \t", " hi "), samples);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "namaste");

  auto requests = fake().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.path, "/speech-to-text");
  EXPECT_EQ(request.key, "secret-key");
  // The parts are checked by position, so their order is fixed along with their names and
  // contents.
  ASSERT_EQ(request.parts.size(), 3u);
  EXPECT_EQ(request.parts[0].name, "file");
  EXPECT_EQ(request.parts[0].filename, "audio.wav");
  EXPECT_EQ(request.parts[0].content_type, "audio/wav");
  EXPECT_EQ(request.parts[0].content, encode_wav(samples));
  EXPECT_EQ(request.parts[1].name, "model");
  EXPECT_EQ(request.parts[1].content, "saaras:v4");
  EXPECT_EQ(request.parts[2].name, "language_code");
  EXPECT_EQ(request.parts[2].content, "hi-IN");

  auto entries = usage_entries_for_test();
  ASSERT_EQ(entries.size(), 1u);
  // Usage is the length of the audio in seconds: 16000 samples at 16 kHz are exactly 1.0.
  EXPECT_EQ(entries[0].secs, 1.0);
}

// What decides whether usage is recorded is a success status with a body that parses as JSON, not
// whether any text was found: "{}" gives an empty text and is still counted, while an HTML page
// sent with status 200 is not.
TEST_F(SarvamService, UsageIsRecordedOnlyForJsonSuccesses) {
  struct Case {
    const char* name;
    CloudAnswer answer;
    bool ok;
    std::string text;
    bool recorded;
  };
  const Case cases[] = {
      {"empty object: empty text, still counted", {200, "{}"}, true, "", true},
      {"transcript not a string", {200, "{\"transcript\": null}"}, true, "", true},
      {"not JSON", {200, "not json"}, false, "", false},
      {"empty body", {200, ""}, false, "", false},
      {"HTML page", {200, "<html><body>Service unavailable</body></html>"}, false, "", false},
      {"service error", {401, "{\"error\": \"bad key\"}"}, false, "", false},
      {"server failure", {500, "oops"}, false, "", false},
  };
  std::vector<float> samples(8000, 0.1f);
  for (const auto& c : cases) {
    // Each row needs an empty log and its own answer. Without this reset the second row would find
    // two entries instead of one.
    reset_usage_for_test();
    fake().reset([&](const ReceivedRequest&) { return c.answer; });
    auto text = transcribe_cloud(client, cloud_settings(), samples);
    EXPECT_EQ(text.ok(), c.ok) << c.name;
    if (text.ok()) {
      EXPECT_EQ(*text, c.text) << c.name;
    }
    auto entries = usage_entries_for_test();
    EXPECT_EQ(entries.size(), c.recorded ? 1u : 0u) << c.name;
    // The size check above does not stop the test, so the emptiness test keeps entries[0] from
    // reading past an empty vector.
    if (c.recorded && !entries.empty()) {
      EXPECT_EQ(entries[0].secs, 0.5) << c.name;
    }
  }
}

TEST_F(SarvamService, ServiceErrorMessageNeverShowsTheKey) {
  fake().reset([](const ReceivedRequest&) { return CloudAnswer{401, "invalid subscription"}; });
  auto text = transcribe_cloud(client, cloud_settings("sk-very-secret"), std::vector<float>(100));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Sarvam error (401 Unauthorized): invalid subscription");
  EXPECT_EQ(text.error().message.find("sk-very-secret"), std::string::npos);
}

// A key is blank if nothing is left after trimming, newlines included. The check comes before any
// network use, so the fake sees no request and no usage is written.
TEST_F(SarvamService, BlankKeyFailsWithoutSending) {
  for (const char* key : {"", "   ", "\t\n"}) {
    auto text = transcribe_cloud(client, cloud_settings(key), std::vector<float>(100));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, kMissingKeyMessage);
  }
  EXPECT_TRUE(fake().requests().empty());
  EXPECT_TRUE(usage_entries_for_test().empty());
}

TEST_F(SarvamService, KeyThatWouldInjectHeadersIsRefusedBeforeSending) {
  // The last two literals are split because a hex escape takes in every hex digit that follows:
  // "\x01b" would be read as one escape and swallow the letter b.
  for (const char* key : {"abc\r\nX-Injected: 1", "abc\ndef", "a\x01" "b", "a\x7f" "b"}) {
    auto text = transcribe_cloud(client, cloud_settings(key), std::vector<float>(100));
    ASSERT_FALSE(text.ok()) << key;
    // The message names the header the key was meant for, which tells the user what to correct
    // without repeating the value.
    EXPECT_NE(text.error().message.find("api-subscription-key"), std::string::npos);
    EXPECT_EQ(text.error().message.find(key), std::string::npos) << "the key must not be shown";
  }
  EXPECT_TRUE(fake().requests().empty());
  // A tab inside the key is a valid header character and goes through.
  auto tab = transcribe_cloud(client, cloud_settings("a\tb"), std::vector<float>(100));
  EXPECT_TRUE(tab.ok()) << tab.error().message;
  ASSERT_EQ(fake().requests().size(), 1u);
  EXPECT_EQ(fake().requests()[0].key, "a\tb");
}

TEST_F(SarvamService, TransportFailureGivesTheClientsText) {
  HttpRequest request;
  // Nothing listens on this port, so the connection attempt itself fails. The search below leaves
  // out the first letter to match both "Connect" and "connect".
  request.url = "http://127.0.0.1:" + std::to_string(parloo::testing::unused_loopback_port()) + "/speech-to-text";
  request.timeout = std::chrono::seconds(5);
  auto response = client.post_multipart(request, {{"model", "saaras:v4", "", ""}});
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message.find("onnect"), std::string::npos) << response.error().message;
}

TEST_F(SarvamService, WholeRequestTimeOut) {
  fake().reset([](const ReceivedRequest&) {
    return CloudAnswer{200, "{\"transcript\": \"late\"}", std::chrono::milliseconds(3000)};
  });
  HttpRequest request;
  request.url = fake().url() + "/speech-to-text";
  // The limit is a tenth of the 3000 ms the answer is held back, so the connection succeeds and
  // the wait for the answer is what runs out.
  request.timeout = std::chrono::milliseconds(300);
  auto response = client.post_multipart(request, {{"model", "saaras:v4", "", ""}});
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message.find("Timeout"), std::string::npos) << response.error().message;
}

TEST_F(SarvamService, CancelledRequestEndsEarly) {
  fake().reset([](const ReceivedRequest&) {
    return CloudAnswer{200, "{\"transcript\": \"late\"}", std::chrono::milliseconds(3000)};
  });
  CancelToken token;
  // The cancel waits until the fake has received the request, so it meets a transfer in flight and
  // not one that has yet to start.
  std::thread canceller([&] {
    while (fake().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  auto text = transcribe_cloud(client, cloud_settings(), std::vector<float>(100), token);
  // The thread uses the token and the fixture by reference, so it must end before the test does.
  canceller.join();
  EXPECT_FALSE(text.ok());
  EXPECT_TRUE(usage_entries_for_test().empty());
}

TEST_F(SarvamService, ConcurrentRequestsShareTheClient) {
  fake().reset([](const ReceivedRequest& request) {
    // The answer repeats how many parts arrived. A correct request has three, so any text but
    // "piece 3" would show that concurrent requests disturbed each other.
    return CloudAnswer{200, "{\"transcript\": \"piece " + std::to_string(request.parts.size()) + "\"}"};
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads with three requests each make the 24 successes and 24 usage entries expected
  // below.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        auto text = transcribe_cloud(client, cloud_settings(), std::vector<float>(1600, 0.1f));
        if (text.ok() && *text == "piece 3") ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(usage_entries_for_test().size(), 24u);
  // Connections are reused between sequential requests of the pool.
  EXPECT_LT(fake().connections().size(), 24u);
}

TEST(HttpClient, HeaderValueCheck) {
  EXPECT_TRUE(is_valid_header_value("plain-key_123"));
  EXPECT_TRUE(is_valid_header_value("with\ttab and spaces"));
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value("line\nbreak"));
  EXPECT_FALSE(is_valid_header_value("carriage\rreturn"));
  // The explicit length of 8 keeps the NUL and what follows it. Built from the literal alone, the
  // string would end at "nul" and pass the check.
  EXPECT_FALSE(is_valid_header_value(std::string("nul\0byte", 8)));
  EXPECT_FALSE(is_valid_header_value("del\x7f"));
}

TEST(HttpClient, OverridesAreHonouredOnlyForLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.12.34.56", true},
      {"https://localhost:9443", true},
      {"http://LOCALHOST:1", true},
      {"http://[::1]:4000", true},
      {"https://api.sarvam.ai", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"http://example.com/?127.0.0.1", false},
      {"http://user@example.com", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto base = loopback_override("PARLOO_SARVAM_URL", std::string(url));
    ASSERT_EQ(base.ok(), allowed) << url;
    if (allowed) {
      EXPECT_TRUE(base->has_value()) << url;
    } else {
      // Refused, never replaced by the real address.
      EXPECT_EQ(base.error().message,
                "PARLOO_SARVAM_URL is refused: it must be an http address on this machine "
                "(127.0.0.0/8, localhost or [::1]); unset it to use the real service");
    }
  }
  // All trailing slashes go, so that a path such as "/speech-to-text" can be appended without
  // doubling one.
  EXPECT_EQ(loopback_override("X", std::string("http://127.0.0.1:8080//"))->value(), "http://127.0.0.1:8080");
  // An unset or empty variable is a success without a value, which differs from both an accepted
  // address and a refusal.
  EXPECT_FALSE(loopback_override("X", std::nullopt)->has_value());
  EXPECT_FALSE(loopback_override("X", std::string())->has_value());
}

TEST(HttpClient, RedirectTargets) {
  // An https target may be on another host, plain http only on this machine. Other schemes are
  // refused even for a loopback address.
  const std::pair<const char*, bool> cases[] = {
      {"https://cdn.example.com/file", true},   {"http://127.0.0.1:8080/file", true},
      {"http://localhost/file", true},          {"https://127.0.0.1/file", true},
      {"http://192.0.2.1/file", false},         {"http://example.com/file", false},
      {"ftp://127.0.0.1/file", false},          {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [target, allowed] : cases) {
    auto checked = check_redirect(target);
    EXPECT_EQ(checked.ok(), allowed) << target;
    if (!allowed) {
      EXPECT_NE(checked.error().message.find("refused to follow a redirect"), std::string::npos);
    }
  }
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  // A status without a known phrase gives an empty string, not a failure.
  EXPECT_EQ(http_reason_phrase(599), "");
}

// transcribe_cloud takes no address, so the tests above reach the fake only because this function
// returns its URL.
TEST_F(SarvamService, BaseAddressComesFromTheLoopbackOverride) {
  EXPECT_EQ(sarvam_base_url().value(), fake().url());
}

TEST_F(SarvamService, OversizedAnswerIsRefused) {
  fake().reset([](const ReceivedRequest&) {
    // The transcript alone is as long as the limit, and the JSON around it takes the body past it.
    // The refusal also leaves no usage entry, although the status is 200.
    return CloudAnswer{200, "{\"transcript\": \"" + std::string(kMaxAnswerBytes, 'a') + "\"}"};
  });
  auto text = transcribe_cloud(client, cloud_settings(), std::vector<float>(1600, 0.0f));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "the server's answer is larger than 4 MiB");
  EXPECT_TRUE(usage_entries_for_test().empty());
}
