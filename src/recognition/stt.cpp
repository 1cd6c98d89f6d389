#include "recognition/stt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include "recognition/local_stt.h"
#include "recognition/model_catalogue.h"
#include "recognition/model_files.h"
#include "recognition/sarvam.h"
#include "core/text.h"
#include "storage/usage.h"

namespace parloo {

namespace {

constexpr size_t kLanes = 8;
static_assert(((kLongestPiece - kSearchStart) / kQuietWindow) % kLanes == 0);

// The energies of eight neighbouring windows. Each is summed in sample order
// in 32-bit floats, exactly as one window at a time would be; working on the
// eight side by side only lets the additions overlap.
void window_energies(const float* x, float (&energy)[kLanes]) {
  for (size_t lane = 0; lane < kLanes; ++lane) energy[lane] = 0.0f;
  for (size_t i = 0; i < kQuietWindow; ++i) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      const float v = x[lane * kQuietWindow + i];
      energy[lane] += v * v;
    }
  }
}

}  // namespace

std::vector<Piece> split_pieces(std::span<const float> samples) {
  const size_t n = samples.size();
  std::vector<Piece> pieces;
  pieces.reserve(n / kSearchStart + 1);
  size_t start = 0;
  while (n - start > kLongestPiece) {
    float best = std::numeric_limits<float>::max();
    size_t cut = start + kLongestPiece;
    const size_t first = start + kSearchStart;
    const size_t windows = (kLongestPiece - kSearchStart) / kQuietWindow;  // 160
    for (size_t group = 0; group < windows; group += kLanes) {
      float energy[kLanes];
      window_energies(samples.data() + first + group * kQuietWindow, energy);
      for (size_t lane = 0; lane < kLanes; ++lane) {
        // NaN compares false, so a window of NaN never wins; ties keep the earlier.
        if (energy[lane] < best) {
          best = energy[lane];
          cut = first + (group + lane) * kQuietWindow + kCutOffset;
        }
      }
    }
    pieces.push_back({start, cut});
    start = cut;
  }
  pieces.push_back({start, n});
  return pieces;
}

namespace {

template <class T>
Task<T> ready_task(T value) {
  auto shared = std::make_shared<detail::SharedResult<T>>();
  shared->value.emplace(std::move(value));
  shared->ready = true;
  return Task<T>(std::move(shared), CancelToken());
}

Result<std::string> take_piece(Task<Result<std::string>>& task) {
  try {
    return task.take();
  } catch (...) {
    return make_error(kWorkerLostMessage);
  }
}

}  // namespace

std::string missing_piece_note(size_t start, size_t end, std::string_view why) {
  auto clock = [](size_t samples) {
    const size_t secs = samples / kSampleRate;
    std::string ss = std::to_string(secs % 60);
    return std::to_string(secs / 60) + ":" + (ss.size() < 2 ? "0" : "") + ss;
  };
  return "[" + clock(start) + "\u2013" + clock(end) + " not recognised: " + std::string(why) + "]";
}

Result<std::string> recognize_pieces(const SharedRecording& recording, const ChunkRecognizer& chunk,
                                     const PieceFallback& fallback) {
  return recognize_pieces(recording, split_pieces(*recording), chunk, fallback);
}

Result<std::string> recognize_pieces(const SharedRecording& recording, const std::vector<Piece>& pieces,
                                     const ChunkRecognizer& chunk, const PieceFallback& fallback) {
  std::deque<Task<Result<std::string>>> in_flight;
  // Texts and notes in piece order; a run of failed pieces shares one note.
  std::vector<std::string> parts;
  parts.reserve(pieces.size());
  std::optional<Error> first_failure;
  std::optional<Piece> gap;  // the failed pieces not yet noted
  std::string gap_reason;
  bool any_text = false;
  // After six failures in a row (the service unreachable, say) the pieces
  // not started yet are not tried: each would only wait for its own failure.
  size_t failures_in_a_row = 0;
  std::optional<Error> giving_up;
  auto close_gap = [&] {
    if (gap) parts.push_back(missing_piece_note(gap->start, gap->end, gap_reason));
    gap.reset();
  };
  size_t next = 0;
  size_t consumed = 0;
  while (next < pieces.size() || !in_flight.empty()) {
    // Pieces that finished but were not consumed yet still count, so at most
    // six pieces are worked on or held at once.
    while (next < pieces.size() && in_flight.size() < kPiecesInFlight) {
      try {
        if (giving_up) {
          in_flight.push_back(ready_task(Result<std::string>(*giving_up)));
        } else {
          in_flight.push_back(chunk(recording, pieces[next]));
        }
      } catch (...) {
        in_flight.push_back(ready_task(Result<std::string>(make_error(kWorkerLostMessage))));
      }
      ++next;
    }
    auto task = std::move(in_flight.front());
    in_flight.pop_front();
    const Piece piece = pieces[consumed++];
    auto result = take_piece(task);
    if (!result && fallback) {
      std::optional<Task<Result<std::string>>> second;
      try {
        second = fallback(recording, piece);
      } catch (...) {
        second.reset();
      }
      if (second) {
        auto retried = take_piece(*second);
        if (retried) result = std::move(retried);
      }
    }
    if (!result) {
      if (!first_failure) first_failure = result.error();
      if (++failures_in_a_row >= kPiecesInFlight && !giving_up) giving_up = result.error();
      if (gap) {
        gap->end = piece.end;
      } else {
        gap = piece;
        gap_reason = result.error().message;
      }
      continue;
    }
    failures_in_a_row = 0;
    close_gap();
    if (!trim_white_space(*result).empty()) any_text = true;
    parts.push_back(std::move(*result));
  }
  close_gap();
  // Nothing recognised at all: the failure says more than a lone note.
  if (first_failure && !any_text) return *first_failure;
  return strip_control_characters(join_piece_texts(parts));
}

Route choose_route(const Settings& settings, bool usage_available, bool local_model_present) {
  if (settings.stt_provider == Provider::Local) return Route::OnDevice;
  const bool has_key = !trim_white_space(settings.sarvam_api_key).empty();
  if (has_key && usage_available) return Route::Cloud;
  if (!has_key && !local_model_present) return Route::Cloud;  // reports the missing key
  if (has_key && !local_model_present) return Route::LimitReached;
  return Route::OnDevice;
}

bool cloud_usable(const Settings& settings) {
  if (settings.stt_provider == Provider::Local) return false;
  if (!trim_white_space(settings.sarvam_api_key).empty()) return usage_status().available;
  return !is_model_downloaded(effective_local_model(settings));
}

namespace {

std::span<const float> view(const SharedRecording& recording, Piece piece) {
  return std::span<const float>(*recording).subspan(piece.start, piece.end - piece.start);
}

Task<Result<std::string>> recognize_on_device(const Settings& settings, SharedRecording recording, Piece piece) {
  std::string model = effective_local_model(settings);
  std::vector<std::string> vocabulary;
  vocabulary.reserve(settings.dictionary.size());
  for (const auto& entry : settings.dictionary) vocabulary.push_back(entry.word);
  return spawn_blocking([model = std::move(model), recording = std::move(recording), piece,
                         language = settings.stt_language,
                         vocabulary = std::move(vocabulary)](const CancelToken&) -> Result<std::string> {
    try {
      auto text = transcribe(model, view(recording, piece), language, vocabulary);
      if (text) *text = strip_control_characters(*text);
      return text;
    } catch (...) {
      return make_error(kWorkerLostMessage);
    }
  });
}

// One piece of a recording through the recogniser the settings call for;
// the piece stays a view into the shared recording. Sets *to_cloud (when
// given) to whether the piece went to the cloud.
Task<Result<std::string>> recognize_piece(const HttpClient& client, Settings settings,
                                          SharedRecording recording, Piece piece, bool* to_cloud = nullptr) {
  Route route = Route::OnDevice;
  std::optional<UsageReservation> reserved;
  if (settings.stt_provider == Provider::Sarvam) {
    const bool has_key = !trim_white_space(settings.sarvam_api_key).empty();
    // The piece's seconds are promised before it is sent, so that pieces in
    // flight together cannot pass the limit.
    if (has_key) reserved = UsageReservation::take(static_cast<double>(piece.end - piece.start) / kSampleRate);
    const bool available = reserved.has_value();
    const bool present = !available && is_model_downloaded(effective_local_model(settings));
    route = choose_route(settings, available, present);
  }
  if (to_cloud) *to_cloud = route == Route::Cloud;
  switch (route) {
    case Route::Cloud: {
      auto promise = std::make_shared<UsageReservation>(std::move(*reserved));
      return spawn([client, settings = std::move(settings), recording = std::move(recording), piece,
                    promise](const CancelToken& token) {
        auto text = transcribe_cloud(client, settings, view(recording, piece), token);
        promise->release();  // recorded by now when it succeeded
        if (text) *text = strip_control_characters(*text);
        return text;
      });
    }
    case Route::LimitReached:
      return ready_task(Result<std::string>(make_error(kLimitReachedMessage)));
    case Route::OnDevice:
      break;
  }
  return recognize_on_device(settings, std::move(recording), piece);
}

}  // namespace

Task<Result<std::string>> recognize_chunk(const HttpClient& client, Settings settings,
                                          std::vector<float> samples) {
  const Piece whole{0, samples.size()};
  return recognize_piece(client, std::move(settings),
                         std::make_shared<const std::vector<float>>(std::move(samples)), whole);
}

namespace {

// Each piece goes where the settings send it; a piece the cloud failed gets
// the device as a second chance when a model is there. Used from one task's
// thread only.
class CloudThenDevice {
 public:
  CloudThenDevice(const HttpClient& client, const Settings& settings)
      : client_(client), settings_(settings),
        device_ready_(settings.stt_provider == Provider::Sarvam &&
                      is_model_downloaded(effective_local_model(settings))) {}

  Task<Result<std::string>> chunk(SharedRecording shared, Piece piece) {
    bool to_cloud = false;
    auto task = recognize_piece(client_, settings_, std::move(shared), piece, &to_cloud);
    if (to_cloud) cloud_pieces_.push_back(piece.start);
    return task;
  }

  std::optional<Task<Result<std::string>>> fallback(SharedRecording shared, Piece piece) const {
    if (!device_ready_) return std::nullopt;
    if (std::find(cloud_pieces_.begin(), cloud_pieces_.end(), piece.start) == cloud_pieces_.end()) {
      return std::nullopt;
    }
    return recognize_on_device(settings_, std::move(shared), piece);
  }

 private:
  const HttpClient& client_;
  const Settings& settings_;
  bool device_ready_;
  std::vector<size_t> cloud_pieces_;  // starts of the pieces sent to the cloud
};

}  // namespace

Task<Result<std::string>> recognize(const HttpClient& client, Settings settings,
                                    std::vector<float> samples) {
  return spawn([client, settings = std::move(settings),
                recording = std::make_shared<const std::vector<float>>(std::move(samples))](const CancelToken&) {
    CloudThenDevice route(client, settings);
    return recognize_pieces(
        recording, [&](SharedRecording shared, Piece piece) { return route.chunk(std::move(shared), piece); },
        [&](SharedRecording shared, Piece piece) { return route.fallback(std::move(shared), piece); });
  });
}

Task<Result<std::string>> recognize_rest(const HttpClient& client, Settings settings,
                                         std::vector<float> samples, std::vector<RecognisedPiece> known,
                                         std::vector<Piece> rest) {
  return spawn([client, settings = std::move(settings),
                recording = std::make_shared<const std::vector<float>>(std::move(samples)),
                known = std::move(known), rest = std::move(rest)](const CancelToken&) {
    // The known stretches and the rest cut like a whole recording, in order.
    std::vector<Piece> pieces;
    for (const auto& k : known) pieces.push_back(k.piece);
    for (const Piece& stretch : rest) {
      const size_t end = std::min(stretch.end, recording->size());
      if (stretch.start >= end) continue;
      for (Piece piece : split_pieces(std::span<const float>(*recording).subspan(stretch.start, end - stretch.start))) {
        pieces.push_back({stretch.start + piece.start, stretch.start + piece.end});
      }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
    auto known_text = [&](Piece piece) -> const std::string* {
      for (const auto& k : known) {
        if (k.piece == piece) return &k.text;
      }
      return nullptr;
    };
    CloudThenDevice route(client, settings);
    return recognize_pieces(
        recording, pieces,
        [&](SharedRecording shared, Piece piece) {
          if (const std::string* text = known_text(piece)) return ready_task(Result<std::string>(*text));
          return route.chunk(std::move(shared), piece);
        },
        [&](SharedRecording shared, Piece piece) { return route.fallback(std::move(shared), piece); });
  });
}

Task<bool> warm_up(const HttpClient& client) {
  return spawn([client](const CancelToken&) {
    auto base = sarvam_base_url();
    if (!base) return false;  // the recognition that follows reports it
    HttpRequest request;
    request.url = *base + "/";
    request.timeout = kWarmUpTimeout;
    (void)client.head(request);  // success or failure alike: only the open connection matters
    return true;
  });
}

}  // namespace parloo
