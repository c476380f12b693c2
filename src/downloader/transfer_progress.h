#pragma once
// The counters of one download, shared by its task, the transfer code and the progress sampler.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilvo {

struct TransferProgress {
  // One lock for the locked counters: every section under it is a short copy or update, and it is
  // always taken before any lock of the owning task, so snapshots see one consistent moment.
  mutable std::mutex mu;
  std::vector<std::uint64_t> seg_progress;
  std::vector<std::string> src_ips;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::uint64_t> total;
  std::map<std::string, std::uint64_t> iface_bytes;

  // Written under `mu` by the operations below, read without it by the sampler and snapshots. The
  // one exception is the start of a run, which sets `received` alone to the bytes on disk until the
  // transfer lays out its segments with reset().
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> range_fallback{false};

  // The byte counts of a transfer change only through these, which keep `received` equal to the
  // sum of `seg_progress`: each takes `mu` once and changes both (a segment beyond the list's end
  // is added to it first). None of them blocks on anything but `mu`.

  // Starts the counts over from the given per-segment counts (what is on disk).
  void reset(std::vector<std::uint64_t> counts);
  // n new bytes of `segment` arrived and are on disk; `iface` (when given) is credited too.
  void credit(std::size_t segment, std::uint64_t n, const std::optional<std::string>& iface = std::nullopt);
  // n bytes at the end of `segment` were thrown away, no more than the segment holds. The interface
  // counts are not lowered: those bytes did cross that interface.
  void rewind(std::size_t segment, std::uint64_t n);

 private:
  // Makes `segment` an index of seg_progress; mu held.
  std::uint64_t& segment_locked(std::size_t segment);
};

// Remembers the local address a connection used, once, in order of first use.
void record_source_ip(TransferProgress& progress, const std::string& ip_text);
// Credits n bytes of this run to an interface.
void add_interface_bytes(TransferProgress& progress, const std::string& name, std::uint64_t n);

}  // namespace quilvo
