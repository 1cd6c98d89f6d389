/*
 * Cuts live audio into utterances and builds a running transcript from them. One task feeds
 * received chunks to a Segmenter, starts a recognition for each utterance handed over and queues
 * the running task; a second takes those tasks in queue order, waits for each and joins the texts.
 * Both write to LiveProgress under its mutex. The end travels the same path: closed audio leads to
 * finish(), then to a closed queue, and the collector returns after the last item.
 */
#include "recognition/stream.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "core/jsonio.h"
#include "core/text.h"
#include "recognition/cpu_load.h"

namespace parloo {

namespace {

float frame_rms(const float* samples, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<float>(count));
}

}  // namespace

// Chunks are counted from the start of samples, so after a cut they need not line up with the
// frames process_frame judged. 1000 samples give chunks of 480, 480 and 40, the last averaged over
// its own 40.
SpeechCount count_speech(std::span<const float> samples, float threshold) {
  SpeechCount count;
  for (size_t start = 0; start < samples.size(); start += kSegmentFrame) {
    size_t length = std::min(kSegmentFrame, samples.size() - start);
    if (frame_rms(samples.data() + start, length) > threshold) {
      ++count.speech;
      count.trailing = 0;
    } else {
      ++count.trailing;
    }
  }
  return count;
}

// Input may have any length; pending_ carries an incomplete frame to the next call. With 300
// pending and 1000 arriving, 180 complete the first frame, 480 are read straight from input and
// 340 stay pending.
void Segmenter::push(std::span<const float> input, const UtteranceFn& on_utterance) {
  size_t used = 0;
  if (!pending_.empty()) {
    used = std::min(kSegmentFrame - pending_.size(), input.size());
    pending_.insert(pending_.end(), input.begin(), input.begin() + static_cast<ptrdiff_t>(used));
    if (pending_.size() < kSegmentFrame) return;
    process_frame(pending_.data(), on_utterance);
    pending_.clear();
  }
  while (input.size() - used >= kSegmentFrame) {
    process_frame(input.data() + used, on_utterance);
    used += kSegmentFrame;
  }
  pending_.insert(pending_.end(), input.begin() + static_cast<ptrdiff_t>(used), input.end());
}

void Segmenter::process_frame(const float* frame, const UtteranceFn& on_utterance) {
  const float rms = frame_rms(frame, kSegmentFrame);
  const float threshold = speech_threshold(noise_floor_);
  bool speech = false;
  // The floor drops at once to a quieter frame but climbs by only 1% of the difference, and speech
  // leaves it alone so that talking does not raise the threshold. At a floor of 0.008 the
  // threshold is 0.024, and a frame of 0.018 moves the floor to 0.0081.
  if (rms < noise_floor_) {
    noise_floor_ = rms;
  } else if (rms > threshold) {
    speech = true;
  } else {
    noise_floor_ += 0.01f * (rms - noise_floor_);
  }

  current_.insert(current_.end(), frame, frame + kSegmentFrame);
  if (speech) {
    ++speech_frames_;
    trailing_silence_ = 0;
  } else {
    ++trailing_silence_;
  }

  // Silence before the first speech is kept to 0.3-0.6 s.
  if (speech_frames_ == 0 && current_.size() >= kPreRollLimit) {
    // Frames building up from empty pass the limit at 21, or 10080 samples: 5280 go and 4800 stay.
    // trailing_silence_ still counts the erased frames, but the first speech frame resets it
    // before a pause cut can use it.
    current_start_ += current_.size() - kPreRollKeep;
    current_.erase(current_.begin(), current_.end() - static_cast<ptrdiff_t>(kPreRollKeep));
  }

  // Of 12 quiet frames, 5760 samples, half stay with the finished utterance and 2880 open the
  // next. A pause that comes too early for the shortest utterance is tested again on each further
  // quiet frame.
  if (trailing_silence_ >= kPauseFrames && speech_frames_ >= kLeastSpeechFrames &&
      current_.size() >= kShortestUtterance) {
    // In the middle of the pause.
    cut_at(current_.size() - (trailing_silence_ * kSegmentFrame) / 2, on_utterance);
  } else if (current_.size() >= kLongestUtterance) {
    cut_at(quietest_cut(), on_utterance);
  }
}

// Needs at least kLongestUtterance samples in current_, as the last window ends at 368000 + 100 *
// 800 = 448000. The windows are equally long, so plain sums can be compared. If window 3 is
// quietest, it starts at 370400 and the cut is 370800.
size_t Segmenter::quietest_cut() const {
  float best = std::numeric_limits<float>::infinity();
  size_t best_start = kForcedSearchStart;
  for (size_t k = 0; k < kForcedWindows; ++k) {
    const size_t start = kForcedSearchStart + k * kForcedWindow;
    float sum = 0.0f;
    for (size_t i = start; i < start + kForcedWindow; ++i) sum += current_[i] * current_[i];
    if (k == 0 || sum < best) {
      best = sum;
      best_start = start;
    }
  }
  return best_start + kForcedWindow / 2;
}

void Segmenter::cut_at(size_t cut, const UtteranceFn& on_utterance) {
  const auto split = current_.begin() + static_cast<ptrdiff_t>(cut);
  std::vector<float> finished(current_.begin(), split);
  current_.erase(current_.begin(), split);
  const size_t finished_start = current_start_;
  current_start_ += cut;

  const float threshold = speech_threshold(noise_floor_);
  // The cut can fall inside a frame and the noise floor moves over time, so both parts are counted
  // afresh. The finished part can then fall short of 5 speech chunks and be dropped, yet it still
  // counts as settled.
  const SpeechCount carried = count_speech(current_, threshold);
  speech_frames_ = carried.speech;
  trailing_silence_ = carried.trailing;

  if (count_speech(finished, threshold).speech >= kLeastSpeechFrames) {
    // Set before the call, because the callback reads it through last_utterance_start().
    last_start_ = finished_start;
    on_utterance(std::move(finished));
  }
}

// The samples in pending_ are too few to be judged as a frame, but they are appended so that the
// end of the last word is kept.
void Segmenter::finish(const UtteranceFn& on_utterance) {
  const size_t start = current_start_;
  current_start_ += current_.size() + pending_.size();
  if (speech_frames_ >= kLeastSpeechFrames) {
    std::vector<float> last = std::move(current_);
    last.insert(last.end(), pending_.begin(), pending_.end());
    last_start_ = start;
    on_utterance(std::move(last));
  }
  current_.clear();
  pending_.clear();
  speech_frames_ = 0;
  trailing_silence_ = 0;
}

namespace {

using RecognitionTask = Task<Result<std::string>>;

// One utterance on its way from the segmenter to the collector.
struct QueuedUtterance {
  RecognitionTask task;
  size_t index = 0;  // in the progress
};

RecognitionTask failed_recognition(std::string message) {
  return spawn([message = std::move(message)](const CancelToken&) {
    return Result<std::string>(make_error(message));
  });
}

// A failed start becomes a task that yields an error, so it reaches the collector in its place in
// the queue and the segmenter keeps draining audio.
RecognitionTask start_recognition(const UtteranceRecognizer& recognize, std::vector<float>&& samples) {
  try {
    RecognitionTask task = recognize(std::move(samples));
    if (task.valid()) return task;
    return failed_recognition("Recognition of an utterance could not be started");
  } catch (const std::exception& e) {
    return failed_recognition(std::string("Recognition of an utterance could not be started: ") + e.what());
  }
}

void run_segmenter(LiveAudioReceiver& audio, const ChannelSender<QueuedUtterance>& queue,
                   const UtteranceRecognizer& recognize, LiveProgress& progress, const CancelToken& token) {
  Segmenter segmenter;
  const UtteranceFn on_utterance = [&](std::vector<float>&& utterance) {
    QueuedUtterance queued;
    {
      // The entry exists before its task is queued, so the collector can rely on the index, which
      // also survives a reallocation of the vector. The lock is released before the recognition
      // starts.
      std::lock_guard lock(progress.mutex);
      const size_t start = segmenter.last_utterance_start();
      queued.index = progress.utterances.size();
      progress.utterances.push_back({start, start + utterance.size(), std::nullopt});
    }
    queued.task = start_recognition(recognize, std::move(utterance));
    queue.send(std::move(queued));
  };
  // Called after push() or finish(), so whoever sees settled pass an utterance also finds that
  // utterance listed.
  auto note_settled = [&] {
    std::lock_guard lock(progress.mutex);
    progress.settled = segmenter.settled();
  };
  std::vector<float> chunk;
  for (;;) {
    Received received = audio.receive(chunk, token);
    // Cancelling skips finish(): the unfinished utterance is not handed over and settled stays
    // short of it.
    if (received == Received::Cancelled) return;
    if (received == Received::Closed) break;
    // On-device passes size their threads from what was free meanwhile.
    sample_cpu_load();
    segmenter.push(chunk, on_utterance);
    note_settled();
  }
  segmenter.finish(on_utterance);
  note_settled();
}

const char* const kAborted = "Live transcription was stopped";

// Waits for one recognition; an error for a failure, a task that threw or
// an abort.
Result<std::string> await_recognition(RecognitionTask& task, const CancelToken& token) {
  // The task is checked before the token, so a result that is already there is still taken after a
  // cancel.
  while (!task.wait_for(std::chrono::milliseconds(20))) {
    if (token.cancelled()) return make_error(kAborted);
  }
  try {
    return task.take();
  } catch (const std::exception& e) {
    return make_error(std::string("Recognition of an utterance stopped without a result: ") + e.what());
  } catch (...) {
    return make_error("Recognition of an utterance stopped without a result");
  }
}

Result<std::string> run_collector(ChannelReceiver<QueuedUtterance>& queue, const EventEmitter& emit,
                                  LiveProgress& progress, const CancelToken& token) {
  std::vector<std::string> texts;
  std::optional<Error> failure;
  QueuedUtterance next;
  for (;;) {
    Received received = queue.receive(next, token);
    if (received == Received::Cancelled) return make_error(kAborted);
    if (received == Received::Closed) {
      if (failure) return *failure;
      return join_live_texts(texts);
    }
    Result<std::string> text = await_recognition(next.task, token);
    next.task = RecognitionTask();
    if (text) {
      std::lock_guard lock(progress.mutex);
      progress.utterances[next.index].text = *text;
    } else if (token.cancelled()) {
      // An abort ends the loop here instead of being kept as this utterance's failure.
      return text.error();
    }
    // After a failure the rest is only collected, for the caller to keep.
    if (failure) continue;
    if (!text) {
      failure = text.error();
      continue;
    }
    texts.push_back(std::move(text.value()));
    if (token.cancelled()) return make_error(kAborted);
    if (emit) {
      try {
        // Each event carries the whole text so far, not just the new utterance.
        emit("live-text", "overlay", json_quote(join_live_texts(texts)));
      } catch (...) {
        // An overlay that cannot be reached does not stop the transcription.
      }
    }
  }
}

}  // namespace

std::string join_live_texts(const std::vector<std::string>& texts) { return join_piece_texts(texts); }

Task<Result<std::string>> spawn_live_transcription(LiveAudioReceiver audio,
                                                   UtteranceRecognizer recognize,
                                                   EventEmitter emit,
                                                   std::shared_ptr<LiveProgress> progress) {
  auto shared_audio = std::make_shared<LiveAudioReceiver>(std::move(audio));
  if (!progress) progress = std::make_shared<LiveProgress>();
  return spawn([shared_audio, recognize = std::move(recognize), emit = std::move(emit),
                progress](const CancelToken& token) -> Result<std::string> {
    auto queue = make_channel<QueuedUtterance>();
    // The segmenter runs beside the collector so that waiting for a
    // recognition never holds up the audio; the queue and the progress are
    // all they share.
    auto segmenter = spawn([shared_audio, sender = std::move(queue.sender), recognize, progress,
                            token](const CancelToken&) mutable {
      // Uses the outer task's token, not the one passed to this lambda, so one cancel stops both
      // loops.
      run_segmenter(*shared_audio, sender, recognize, *progress, token);
      // From here on the capture's sends are dropped instead of piling up.
      shared_audio->close();
      // Utterances already queued are still delivered; only then does the collector see Closed and
      // return.
      sender.close();
      return true;
    });
    Result<std::string> result = run_collector(queue.receiver, emit, *progress, token);
    // The whole task ends only when the segmenter has drained too.
    segmenter.wait();
    return result;
  });
}

}  // namespace parloo
