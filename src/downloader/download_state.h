#pragma once
// The small enumerations that drive a download's life and the results of the transfer routines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "downloader/file_digest.h"

namespace quilvo {

enum class DownloadState : std::uint8_t {
  Queued = 0,
  Running = 1,
  Paused = 2,
  Completed = 3,
  Failed = 4,
  Cancelled = 5,
};

// The JSON name of a state; every writer of a record uses it.
std::string_view state_name(DownloadState s) noexcept;

// True for the states a run ends in (completed, failed, cancelled); false while a download is queued,
// running or paused.
bool is_final(DownloadState s) noexcept;

enum class StopReason : std::uint8_t { Pause = 0, Cancel = 1 };

// What a download fails with when the file changed on the server while it ran.
inline constexpr std::string_view kFileChangedText = "el archivo cambió en el servidor durante la descarga";

// Result of every transfer routine, HTTP(S) and FTP(S).
struct TransferOutcome {
  // FileChanged: an answer was of another version of the file than the run began with (HTTP(S)).
  enum class Kind { Finished, Stopped, Failed, FileChanged };
  Kind kind = Kind::Finished;
  std::string error;  // the text for the user: with Failed, and kFileChangedText with FileChanged
  // The finished file's SHA-256 when the transfer computed it while the bytes went by, so the job
  // need not read the whole file back once more; the job uses it only while the destination is
  // still the file it belongs to.
  std::optional<StreamedDigest> digest;

  static TransferOutcome finished(std::optional<StreamedDigest> digest = std::nullopt) {
    return {Kind::Finished, {}, std::move(digest)};
  }
  static TransferOutcome stopped() { return {Kind::Stopped, {}, std::nullopt}; }
  static TransferOutcome failed(std::string text) { return {Kind::Failed, std::move(text), std::nullopt}; }
  static TransferOutcome file_changed() { return {Kind::FileChanged, std::string(kFileChangedText), std::nullopt}; }
};

// How one segment worker ended.
struct SegmentOutcome {
  // FileChanged: its answer was of another version of the file; no other client is tried.
  enum class Kind { Complete, Stopped, RangeNotHonoured, FileChanged, Failed };
  Kind kind = Kind::Complete;
  std::string error;  // only for Failed

  static SegmentOutcome complete() { return {Kind::Complete, {}}; }
  static SegmentOutcome stopped() { return {Kind::Stopped, {}}; }
  static SegmentOutcome range_not_honoured() { return {Kind::RangeNotHonoured, {}}; }
  static SegmentOutcome file_changed() { return {Kind::FileChanged, {}}; }
  static SegmentOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

}  // namespace quilvo
