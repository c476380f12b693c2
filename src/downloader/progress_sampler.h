#pragma once
#include <memory>
#include <stop_token>

#include "downloader/download_manager.h"

namespace quilvo {

// Every 300 ms turns the run's byte counters into smoothed speeds and per-interface averages,
// stores them in the task and sends "download-updated", until `stop` is requested.
void progress_sampler(AppHandle app, std::shared_ptr<DownloadTask> task, std::stop_token stop);
// A float speed as the whole number stored and sent: truncated, negatives and NaN give 0.
std::uint64_t speed_to_u64(double v) noexcept;

}  // namespace quilvo
