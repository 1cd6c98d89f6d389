// Recogniser dispatch: which recogniser hears a piece of audio, the split of
// long recordings at quiet moments, the concurrent recognition of the pieces,
// and the cloud warm-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/runtime.h"
#include "core/types.h"

namespace parloo {

// Splitting rule, in samples at 16 kHz.
inline constexpr size_t kLongestPiece = 448000;  // 28 s
inline constexpr size_t kSearchStart = 320000;   // 20 s into the piece
inline constexpr size_t kQuietWindow = 800;      // 50 ms
inline constexpr size_t kCutOffset = 400;        // middle of the window
inline constexpr size_t kPiecesInFlight = 6;

inline constexpr const char* kLimitReachedMessage =
    "Sarvam limit reached for now. Download an on-device model in Models to keep dictating.";
inline constexpr const char* kWorkerLostMessage =
    "On-device recognition stopped without giving a result";

// Half-open range of sample indices.
struct Piece {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> split_pieces(std::span<const float> samples);

// A recording shared read-only by its pieces: a piece is a view into it, so
// splitting copies no audio.
using SharedRecording = std::shared_ptr<const std::vector<float>>;
using ChunkRecognizer = std::function<Task<Result<std::string>>(SharedRecording recording, Piece piece)>;

// A failed piece's second chance (the device after the cloud), or nothing.
using PieceFallback =
    std::function<std::optional<Task<Result<std::string>>>(SharedRecording recording, Piece piece)>;

// Splits, recognises the pieces with at most six in flight, consumes them in
// order and joins the texts. A piece that fails gets its fallback, if any;
// text already recognised is never thrown away: the pieces that still fail
// leave a note in their place (missing_piece_note). Only when no piece gave
// any text is the result the first failure in piece order. Blocks the caller.
Result<std::string> recognize_pieces(const SharedRecording& recording, const ChunkRecognizer& chunk,
                                     const PieceFallback& fallback = {});
// The same over pieces given in order (they need not cover the recording).
Result<std::string> recognize_pieces(const SharedRecording& recording, const std::vector<Piece>& pieces,
                                     const ChunkRecognizer& chunk, const PieceFallback& fallback = {});

// "[0:20–0:40 not recognised: <why>]" for the samples [start, end).
std::string missing_piece_note(size_t start, size_t end, std::string_view why);

// Where a piece goes, from the settings, the usage status and the presence
// of the effective local model.
enum class Route { Cloud, LimitReached, OnDevice };
Route choose_route(const Settings& settings, bool usage_available, bool local_model_present);

// Whether a dictation started now would go to the cloud service.
bool cloud_usable(const Settings& settings);

// The whole recording in pieces; the joined text (with a note where pieces
// could not be recognised) or, when nothing was recognised, the first error.
// Cloud pieces that fail are recognised on the device when its model is there.
Task<Result<std::string>> recognize(const HttpClient& client, Settings settings,
                                    std::vector<float> samples);

// A stretch of a recording whose text is already known (a live utterance).
struct RecognisedPiece {
  Piece piece;
  std::string text;
};

// The rest of a recording of which some stretches are recognised already:
// their texts are kept as they are, and the stretches in `rest` are
// recognised like recognize's pieces (cut at quiet moments, the device as a
// cloud piece's second chance, a note where they still fail). All is joined
// in the order of the recording; only when nothing gave any text is the
// result the first failure. Both lists are in order and do not overlap.
Task<Result<std::string>> recognize_rest(const HttpClient& client, Settings settings,
                                         std::vector<float> samples, std::vector<RecognisedPiece> known,
                                         std::vector<Piece> rest);

// One piece (any length) through the recogniser the settings call for.
Task<Result<std::string>> recognize_chunk(const HttpClient& client, Settings settings,
                                          std::vector<float> samples);

// HEAD request to the cloud service so that an encrypted connection is open
// when the real request follows. Callers never wait for it (tests do).
Task<bool> warm_up(const HttpClient& client);

}  // namespace parloo
