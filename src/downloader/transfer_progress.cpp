/*
 * Byte accounting for a transfer: reset lays out the segments, then credit raises and rewind
 * lowers one segment together with the total. These operations lock the non-recursive mutex
 * themselves, so a caller must not already hold it.
 */
#include "downloader/transfer_progress.h"

#include <algorithm>
#include <numeric>

namespace quilvo {

std::uint64_t& TransferProgress::segment_locked(std::size_t segment) {
  if (segment >= seg_progress.size()) seg_progress.resize(segment + 1, 0);
  return seg_progress[segment];
}

void TransferProgress::reset(std::vector<std::uint64_t> counts) {
  std::lock_guard lk(mu);
  seg_progress = std::move(counts);
  // The 64-bit start value sets the sum's type; a plain 0 would add in int.
  received.store(std::accumulate(seg_progress.begin(), seg_progress.end(), std::uint64_t{0}));
}

void TransferProgress::credit(std::size_t segment, std::uint64_t n, const std::optional<std::string>& iface) {
  std::lock_guard lk(mu);
  segment_locked(segment) += n;
  received.fetch_add(n);
  if (iface && n > 0) iface_bytes[*iface] += n;
}

void TransferProgress::rewind(std::size_t segment, std::uint64_t n) {
  std::lock_guard lk(mu);
  std::uint64_t& count = segment_locked(segment);
  // Clamped so the unsigned count cannot wrap: count 300 and n 500 give d 300.
  const std::uint64_t d = std::min(count, n);
  count -= d;
  // Every other writer of `received` holds mu too; the floor only guards a start-of-run count that
  // has not been laid out per segment yet.
  const std::uint64_t cur = received.load();
  received.store(cur > d ? cur - d : 0);
}

void record_source_ip(TransferProgress& progress, const std::string& ip_text) {
  if (ip_text.empty()) return;
  std::lock_guard lk(progress.mu);
  if (std::find(progress.src_ips.begin(), progress.src_ips.end(), ip_text) == progress.src_ips.end())
    progress.src_ips.push_back(ip_text);
}

void add_interface_bytes(TransferProgress& progress, const std::string& name, std::uint64_t n) {
  // Without this, operator[] would create a zero entry for an interface that carried nothing.
  if (n == 0) return;
  std::lock_guard lk(progress.mu);
  progress.iface_bytes[name] += n;
}

}  // namespace quilvo
