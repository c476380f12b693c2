#pragma once
// The registry of downloads: the one DownloadManager and a DownloadTask per download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "downloader/download_state.h"
#include "downloader/event_sink.h"
#include "downloader/http_client.h"
#include "downloader/job_runner.h"
#include "downloader/records.h"
#include "downloader/speed_limiter.h"
#include "downloader/transfer_progress.h"

namespace quilvo {

class DownloadManager;
struct DownloadTask;

// What the application hands to code that holds only a task: the way to the manager and its events.
struct AppHandle {
  DownloadManager* manager = nullptr;
  void emit(std::string_view name, std::string payload) const;
};

// The services of the persistence layer the engine calls at fixed moments. None reports a failure.
class TaskPersistence {
 public:
  virtual ~TaskPersistence() = default;
  virtual void save_task_state(DownloadTask& task) = 0;
  virtual void save_sidecar(DownloadTask& task) = 0;
  virtual void append_history(DownloadManager& manager, DownloadTask& task) = 0;
};

class NullTaskPersistence final : public TaskPersistence {
 public:
  void save_task_state(DownloadTask&) override {}
  void save_sidecar(DownloadTask&) override {}
  void append_history(DownloadManager&, DownloadTask&) override {}
};

struct DownloadTask {
  // Fixed when the task is built.
  std::string id;
  std::string url;
  std::string filename;
  std::filesystem::path dest_path;
  std::vector<std::string> interfaces;
  std::optional<std::string> interface;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::uint64_t segments = 1;
  std::uint64_t connections = 1;
  std::uint64_t created_at = 0;
  std::optional<std::string> expected_sha256;
  std::filesystem::path record_path;
  AppHandle app;
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();

  // Guarded by `mu`. Always taken after progress->mu when both are needed.
  mutable std::mutex mu;
  DownloadState state = DownloadState::Queued;
  std::optional<std::string> error;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<bool> hash_valid;
  std::optional<std::vector<std::string>> interface_override;
  std::map<std::string, std::uint64_t> iface_speeds;
  std::map<std::string, std::uint64_t> iface_totals;
  double active_seconds = 0.0;
  std::vector<IfaceSpeed> iface_avg_speeds;
  std::optional<std::stop_source> cancel_token;
  std::optional<StopReason> stop_reason;
  std::shared_ptr<JobHandle> worker;

  std::atomic<std::uint64_t> speed_bps{0};
  std::atomic<bool> hashing{false};

  DownloadState get_state() const {
    std::lock_guard lk(mu);
    return state;
  }
  void set_state(DownloadState s) {
    std::lock_guard lk(mu);
    state = s;
  }
};

// The system clock in whole seconds since 1970; 0 for a clock set before it.
std::uint64_t unix_seconds_now();

// The interface names a download uses now: the override when set (even empty), else its own list.
std::vector<std::string> current_interfaces(const DownloadTask& task);

struct ManagerOptions {
  std::filesystem::path download_dir;
  std::filesystem::path data_dir;
  AppSettings settings;
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  std::shared_ptr<TaskPersistence> persistence = std::make_shared<NullTaskPersistence>();
  TlsTrust trust;
  // The system's interface listing; replaceable so tests can name loopback aliases.
  std::function<std::vector<NetInterface>()> list_interfaces;
  // A connection that receives nothing for this long fails as broken; tests shorten it.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
};

class DownloadManager {
 public:
  explicit DownloadManager(ManagerOptions options);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  // Stops every run (as a pause) and waits for every job thread.
  ~DownloadManager();

  const std::filesystem::path download_dir;
  const std::filesystem::path data_dir;
  const std::shared_ptr<SpeedLimiter> limiter;
  const TlsTrust trust;
  const std::chrono::milliseconds stall_timeout;

  std::mutex tasks_mu;
  std::map<std::string, std::shared_ptr<DownloadTask>> tasks;

  std::shared_mutex proxy_mu;
  std::optional<ProxyConfig> proxy;

  std::shared_mutex settings_mu;
  AppSettings settings;

  std::mutex used_paths_mu;
  std::set<std::string> used_paths;

  std::mutex auto_resume_notice_mu;
  std::vector<std::string> auto_resume_notice;

  EventSink& events() { return *events_; }
  TaskPersistence& persistence() { return *persistence_; }
  JobRunner& jobs() { return jobs_; }
  std::vector<NetInterface> list_interfaces() const;

  // Looks a download up by id; fails with "descarga no encontrada".
  std::shared_ptr<DownloadTask> find_task(const std::string& id);
  std::optional<ProxyConfig> proxy_copy();
  AppSettings settings_copy();
  // Stops every run and waits for all job threads; used at teardown.
  void shutdown();

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<TaskPersistence> persistence_;
  std::function<std::vector<NetInterface>()> list_interfaces_;
  JobRunner jobs_;
};

// Result of operations that fail with a Spanish text.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
  static Result success(T v) { return {std::move(v), {}}; }
  static Result failure(std::string e) { return {std::nullopt, std::move(e)}; }
};
struct Unit {};

Result<std::shared_ptr<DownloadTask>> get_task(DownloadManager& manager, const std::string& id);

}  // namespace quilvo
