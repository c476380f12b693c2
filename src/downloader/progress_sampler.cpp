/*
 * Samples a running transfer's byte counters in a loop and turns the growth since the last sample
 * into smoothed speeds, per-interface totals and averages. Counters are copied under the progress
 * lock, results stored under the task lock, and the two are never held together here. A stop
 * request ends the loop without a last sample.
 */
#include "downloader/progress_sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "downloader/download_info.h"
#include "downloader/stop_wait.h"

namespace quilvo {

std::uint64_t speed_to_u64(double v) noexcept {
  if (std::isnan(v) || v <= 0.0) return 0;
  // This is 2^64, the first value that does not fit. Converting it, or a NaN, to an integer would
  // be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void progress_sampler(AppHandle app, std::shared_ptr<DownloadTask> task, std::stop_token stop) {
  constexpr double kAlpha = 0.3;
  using clock = std::chrono::steady_clock;
  TransferProgress& progress = *task->progress;

  auto prev_instant = clock::now();
  // Starts at the current count, so bytes already received do not show up as a burst of speed.
  std::uint64_t prev_bytes = progress.received.load();
  double smoothed = 0.0;
  std::map<std::string, std::uint64_t> prev_iface;
  std::map<std::string, double> iface_smoothed;

  for (;;) {
    if (sleep_unless_stopped(std::chrono::milliseconds(300), stop)) return;
    const auto now = clock::now();
    const std::uint64_t r = progress.received.load();
    double dt = now > prev_instant ? std::chrono::duration<double>(now - prev_instant).count() : 0.0;
    // The floor keeps a tiny or zero interval from dividing into a huge speed.
    dt = std::max(dt, 0.05);
    const std::uint64_t d = r > prev_bytes ? r - prev_bytes : 0;
    // From 0, a steady 1,000,000 bytes per second gives 300,000, then 510,000, closing in on the
    // real speed.
    smoothed = kAlpha * (static_cast<double>(d) / dt) + (1 - kAlpha) * smoothed;
    task->speed_bps.store(speed_to_u64(smoothed));

    std::map<std::string, std::uint64_t> bytes;
    {
      std::lock_guard lk(progress.mu);
      bytes = progress.iface_bytes;
    }
    std::map<std::string, std::uint64_t> live;
    for (const auto& [name, b] : bytes) {
      auto pit = prev_iface.find(name);
      const std::uint64_t p = pit == prev_iface.end() ? 0 : pit->second;
      const std::uint64_t di = b > p ? b - p : 0;
      double& s = iface_smoothed[name];
      s = kAlpha * (static_cast<double>(di) / dt) + (1 - kAlpha) * s;
      live[name] = speed_to_u64(s);
    }
    {
      std::lock_guard lk(task->mu);
      task->iface_speeds = std::move(live);
      for (const auto& [name, b] : bytes) {
        auto pit = prev_iface.find(name);
        const std::uint64_t p = pit == prev_iface.end() ? 0 : pit->second;
        // prev_iface still holds the last sample here, so only new bytes are added. A counter that
        // went back adds nothing.
        if (b > p) task->iface_totals[name] += b - p;
      }
      task->active_seconds += dt;
      const double s = task->active_seconds;
      const std::vector<std::string>& list = task->interface_override ? *task->interface_override : task->interfaces;
      task->iface_avg_speeds = in_interface_order(list, task->iface_totals, [s](std::uint64_t total) {
        return s > 0 ? speed_to_u64(static_cast<double>(total) / s) : 0;
      });
    }
    // Moved only now, after both loops have read `bytes` against the old values.
    prev_iface = std::move(bytes);
    prev_bytes = r;
    prev_instant = now;
    emit_download_updated(*task, app);
  }
}

}  // namespace quilvo
