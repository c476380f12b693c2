#pragma once
// One segment of a multi-connection HTTP(S) download: a byte range fetched into its own part file,
// resumed from what the part already holds, retried on failure and moved to the next client when
// one client keeps failing.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "downloader/download_state.h"
#include "downloader/http_transfer.h"
#include "downloader/part_files.h"

namespace quilvo {

// The inputs of one segment, fixed for the run.
struct SegmentPlan {
  std::uint64_t index = 0;
  std::uint64_t start = 0;     // first byte of the segment in the remote file
  std::uint64_t end = 0;       // last byte, inclusive
  std::uint64_t existing = 0;  // length of the part file found when the plan was made
  std::uint64_t length() const noexcept { return end - start + 1; }
};

// Indices into the run's client list whose attempts ended in failure; shared by every worker of
// one multi-part run. The lock is held for one look-up or one insert, never across I/O.
class FailedInterfaces {
 public:
  bool contains(std::size_t index) const {
    std::lock_guard lk(mu_);
    return indices_.count(index) != 0;
  }
  void insert(std::size_t index) {
    std::lock_guard lk(mu_);
    indices_.insert(index);
  }
  // The lowest index below `count` that never failed, or 0 when all of them did.
  std::size_t first_usable(std::size_t count) const {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < count; ++i)
      if (indices_.count(i) == 0) return i;
    return 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::size_t> indices_;
};

// Fetches the segment into part file `plan.index` of `parts`.
// Each retry and each new pass starts kResumeRewind back in the part. A connection that goes silent
// for its client's stall time-out counts as a failed request and is retried like one.
// An answer of another version of the file than `ctx.started` names ends it at once in
// SegmentOutcome::FileChanged, with nothing of that answer written, no retry and no other client.
// Blocks the calling thread; never throws for a network or file problem: every other failure ends in
// SegmentOutcome::Failed with the text for the user. `ctx.cancel_requested` is not used here.
SegmentOutcome download_segment(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                                const PartFiles& parts, FailedInterfaces& failed_interfaces, const SegmentPlan& plan);

}  // namespace quilvo
