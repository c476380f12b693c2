/*
 * Trims a partial file before a resume and moves received chunks to disk. The counts follow the
 * file: a successful cut is subtracted from them, and a chunk is credited only after its write
 * succeeds.
 */
#include "downloader/body_sink.h"

#include "downloader/file_digest.h"
#include "downloader/file_ops.h"
#include "downloader/transfer_progress.h"

namespace quilvo {

std::uint64_t cut_resume_tail(const std::filesystem::path& file, std::uint64_t length) {
  if (length == 0) return 0;
  // The comparison keeps the unsigned subtraction from wrapping: 3 MiB keeps 2 MiB, 500 KiB keeps
  // 0.
  const std::uint64_t keep = length >= kResumeRewind ? length - kResumeRewind : 0;
  return truncate_existing(file, keep) ? keep : length;
}

std::uint64_t cut_resume_tail(const std::filesystem::path& file, std::uint64_t length, TransferProgress& progress,
                              std::size_t segment) {
  const std::uint64_t kept = cut_resume_tail(file, length);
  if (kept < length) progress.rewind(segment, length - kept);
  return kept;
}

std::string StallClock::text() const {
  // Whole seconds read as such: 60000 gives "60 s", 1500 gives "1500 ms".
  const auto ms = limit_.count();
  return "no data received for " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

BodySink::Step BodySink::write(OutFile& file, const char* data, std::size_t n, FollowingHasher* hasher) {
  if (stop_.stop_requested()) return Step::Stopped;
  throttle(limiter_, n, stop_);
  if (const Result<Unit> written = file.write_all(data, n); !written.ok()) {
    write_error_ = written.error();
    return Step::WriteFailed;
  }
  if (hasher != nullptr) hasher->advance(file.end_offset());
  progress_.credit(segment_, n, iface_);
  return Step::Written;
}

}  // namespace quilvo
