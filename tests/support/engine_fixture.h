#pragma once
// A DownloadManager over a throwaway home folder, with recording seams, for end-to-end engine tests.
#include <memory>
#include <string>

#include "downloader/add_download.h"
#include "downloader/download_manager.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace quilvo::testing {

// How a transfer routine ended, for a failed assertion's message: "finished", "stopped",
// "failed: <its text>" or "file changed: <its text>".
std::string describe(const TransferOutcome& outcome);
// Records the reason and cancels the run's token, as the pause and cancel commands do.
void request_stop(DownloadTask& task, StopReason reason);
// Waits until the download's latest run has returned, closing steps included; false on time-out.
bool wait_run_end(const DownloadTask& task, std::chrono::milliseconds timeout);
// Waits for the last event of a run of the download that ended in `state`, the run's closing steps
// done; fails the test (and gives an empty object) at the deadline.
nlohmann::json wait_end(const RecordingEventSink& events, DownloadManager& manager, const std::string& id,
                        const std::string& state, std::chrono::milliseconds timeout);

class EngineFixture {
 public:
  // `stall_timeout` replaces the manager's idle time-out, so a stalled connection fails quickly;
  // `start_thread` replaces how threads are started, so a test can play a system out of threads.
  explicit EngineFixture(AppSettings settings = {}, TlsTrust trust = {},
                         std::chrono::milliseconds stall_timeout = kDefaultStallTimeout,
                         ThreadStarter start_thread = {});
  ~EngineFixture();

  DownloadManager& manager() { return *manager_; }
  RecordingEventSink& events() { return *events_; }
  RecordingPersistence& persistence() { return *persistence_; }
  const TempDir& home() const { return home_; }
  std::filesystem::path downloads() const { return home_ / "Downloads"; }

  // Adds a download and fails the test when it is refused.
  std::string add(NewDownloadMeta meta);
  std::string add(const std::string& url, std::uint64_t segments = 1);
  std::shared_ptr<DownloadTask> task(const std::string& id);
  // Records the reason and cancels the run's token, as the pause and cancel commands do.
  void request_stop(const std::string& id, StopReason reason);
  // Waits for the job's last event of a run that ended in `state` (the worker handle cleared).
  nlohmann::json wait_end(const std::string& id, const std::string& state,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the download's latest run has returned, closing steps included; false on time-out.
  bool wait_run_end(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until some update of the download satisfies pred.
  nlohmann::json wait_update(const std::string& id, const std::function<bool(const nlohmann::json&)>& pred,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  TempDir home_{"quilvo-home"};
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingPersistence> persistence_ = std::make_shared<RecordingPersistence>();
  std::unique_ptr<DownloadManager> manager_;
};

}  // namespace quilvo::testing
