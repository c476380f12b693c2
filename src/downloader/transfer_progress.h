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

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> range_fallback{false};

  // Lowers `received` by n, stopping at 0 (a cut-back never makes the counter wrap).
  void sub_received(std::uint64_t n) noexcept;
  // Sets seg_progress[index] (when the list has that element).
  void set_segment(std::size_t index, std::uint64_t value);
  void add_segment(std::size_t index, std::uint64_t n);
  void sub_segment(std::size_t index, std::uint64_t n);
};

// Remembers the local address a connection used, once, in order of first use.
void record_source_ip(TransferProgress& progress, const std::string& ip_text);
// Credits n bytes of this run to an interface.
void add_interface_bytes(TransferProgress& progress, const std::string& name, std::uint64_t n);

}  // namespace quilvo
