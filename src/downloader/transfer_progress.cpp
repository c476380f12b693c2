#include "downloader/transfer_progress.h"

#include <algorithm>

namespace quilvo {

void TransferProgress::sub_received(std::uint64_t n) noexcept {
  std::uint64_t cur = received.load();
  while (!received.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

void TransferProgress::set_segment(std::size_t index, std::uint64_t value) {
  std::lock_guard lk(mu);
  if (index < seg_progress.size()) seg_progress[index] = value;
}

void TransferProgress::add_segment(std::size_t index, std::uint64_t n) {
  std::lock_guard lk(mu);
  if (index < seg_progress.size()) seg_progress[index] += n;
}

void TransferProgress::sub_segment(std::size_t index, std::uint64_t n) {
  std::lock_guard lk(mu);
  if (index < seg_progress.size()) {
    auto& v = seg_progress[index];
    v = v > n ? v - n : 0;
  }
}

void record_source_ip(TransferProgress& progress, const std::string& ip_text) {
  if (ip_text.empty()) return;
  std::lock_guard lk(progress.mu);
  if (std::find(progress.src_ips.begin(), progress.src_ips.end(), ip_text) == progress.src_ips.end())
    progress.src_ips.push_back(ip_text);
}

void add_interface_bytes(TransferProgress& progress, const std::string& name, std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard lk(progress.mu);
  progress.iface_bytes[name] += n;
}

}  // namespace quilvo
