// Live transcription: cuts a running recording into utterances at the
// speaker's pauses, recognises each one as soon as it is complete, and shows
// the words so far in the overlay ("live-text"). The result is the whole
// transcript, or the first utterance's error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/error.h"
#include "core/runtime.h"

namespace parloo {

// ---------------------------------------------------------------------------
// Unbounded channel. It closes when close() is called or the last sender is
// gone; the receiver still gets what was sent before. Sends after closing,
// or once the receiver is gone, are dropped.

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  size_t senders = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { detach(); }

  // False when the value was dropped because the channel is closed.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return true;
  }

  // Closes the channel for every sender.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->closed = true;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class Received { Value, Closed, Cancelled };

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { drop(); }

  // Closes the channel from this end: later sends are dropped, and so is
  // whatever was not received yet.
  void close() const {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
  }

  // Waits for the next value. Closed once the channel is closed and empty;
  // Cancelled as soon as the token is cancelled (checked every few ms).
  Received receive(T& out, const CancelToken& token) const {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->items.empty()) {
        out = std::move(state_->items.front());
        state_->items.pop_front();
        return Received::Value;
      }
      if (state_->closed) return Received::Closed;
      if (token.cancelled()) return Received::Cancelled;
      state_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  void drop() {
    close();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

template <class T>
Channel<T> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return Channel<T>{ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// The live audio channel: copies of the capture chunks, 16 kHz mono.
using LiveAudioSender = ChannelSender<std::vector<float>>;
using LiveAudioReceiver = ChannelReceiver<std::vector<float>>;
inline Channel<std::vector<float>> make_live_audio_channel() { return make_channel<std::vector<float>>(); }

// ---------------------------------------------------------------------------
// The segmenter: an energy-based voice-activity detector over 30 ms frames.

inline constexpr size_t kSegmentFrame = 480;
inline constexpr float kInitialNoiseFloor = 0.008f;
inline constexpr float kLeastThreshold = 0.008f;
inline constexpr size_t kPreRollLimit = 9601;
inline constexpr size_t kPreRollKeep = 4800;
inline constexpr unsigned kPauseFrames = 12;
inline constexpr unsigned kLeastSpeechFrames = 5;
inline constexpr size_t kShortestUtterance = 16000;
inline constexpr size_t kLongestUtterance = 448000;
inline constexpr size_t kForcedSearchStart = 368000;
inline constexpr size_t kForcedWindow = 800;
inline constexpr size_t kForcedWindows = 100;

// max(3 × noise floor, 0.008); a frame is speech when its RMS is above it.
inline float speech_threshold(float noise_floor) {
  float three = 3.0f * noise_floor;
  return three > kLeastThreshold ? three : kLeastThreshold;
}

struct SpeechCount {
  unsigned speech = 0;    // chunks of 480 (the last may be shorter) louder than the threshold
  unsigned trailing = 0;  // quiet chunks after the last loud one (all when none is loud)
};
SpeechCount count_speech(std::span<const float> samples, float threshold);

using UtteranceFn = std::function<void(std::vector<float>&& utterance)>;

class Segmenter {
 public:
  // Takes received samples; each finished utterance with at least 5 speech
  // chunks goes to on_utterance, in cut order.
  void push(std::span<const float> samples, const UtteranceFn& on_utterance);
  // The audio ended: the rest goes to on_utterance if it holds 5 speech frames.
  void finish(const UtteranceFn& on_utterance);

  float noise_floor() const { return noise_floor_; }
  unsigned speech_frames() const { return speech_frames_; }
  unsigned trailing_silence() const { return trailing_silence_; }
  size_t utterance_size() const { return current_.size(); }
  size_t pending_size() const { return pending_.size(); }
  // Where, in all the samples pushed, the utterance last handed to
  // on_utterance starts.
  size_t last_utterance_start() const { return last_start_; }
  // The samples before this point are settled: in an utterance handed over,
  // or left out as silence. All of them after finish().
  size_t settled() const { return current_start_; }

 private:
  void process_frame(const float* frame, const UtteranceFn& on_utterance);
  size_t quietest_cut() const;
  void cut_at(size_t cut, const UtteranceFn& on_utterance);

  std::vector<float> pending_;
  std::vector<float> current_;
  float noise_floor_ = kInitialNoiseFloor;
  unsigned speech_frames_ = 0;
  unsigned trailing_silence_ = 0;
  size_t current_start_ = 0;  // where current_ starts in all the samples pushed
  size_t last_start_ = 0;
};

// ---------------------------------------------------------------------------
// The live-transcription task.

// Recognises one utterance in a task of its own (the recogniser dispatch's
// recognize_chunk with the settings copy and the HTTP client bound in).
using UtteranceRecognizer = std::function<Task<Result<std::string>>(std::vector<float> samples)>;

// Each text trimmed, empty ones left out, the rest joined by one space.
std::string join_live_texts(const std::vector<std::string>& texts);

// What a live transcription has done so far, for the caller that finishes
// the work when it fails or is late: the text already recognised (and paid
// for) is kept, and only the rest needs recognising again. Positions count
// samples from the start of the audio.
struct LiveUtterance {
  size_t start = 0;
  size_t end = 0;
  std::optional<std::string> text;  // none while it runs, or when it failed
};
struct LiveProgress {
  std::mutex mutex;
  std::vector<LiveUtterance> utterances;  // in speaking order
  size_t settled = 0;                     // the segmenter's settled(); all the audio once it ended
};

// Runs the segmenter and the collector until the audio channel closes and
// every utterance is recognised; emits "live-text" to "overlay" after each
// text in speaking order. The first failed utterance fails the result; the
// segmenter still drains, and the later utterances are still collected into
// the progress (when given), though no longer shown. Cancelling the task
// stops both loops; nothing is emitted afterwards.
Task<Result<std::string>> spawn_live_transcription(LiveAudioReceiver audio,
                                                   UtteranceRecognizer recognize,
                                                   EventEmitter emit,
                                                   std::shared_ptr<LiveProgress> progress = nullptr);

}  // namespace parloo
