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
#include <utility>
#include <vector>

#include "downloader/download_state.h"
#include "downloader/download_task.h"
#include "downloader/event_sink.h"
#include "downloader/heap_memory.h"
#include "downloader/http_client.h"
#include "downloader/job_runner.h"
#include "downloader/records.h"
#include "downloader/result.h"
#include "downloader/speed_limiter.h"
#include "downloader/transfer_progress.h"

namespace quilvo {

class DownloadManager;
struct DeletableFiles;

class TaskPersistence {
 public:
  virtual ~TaskPersistence() = default;
  virtual void save_task_state(DownloadTask& task) = 0;
  virtual void save_sidecar(DownloadTask& task) = 0;
  virtual void append_history(DownloadManager& manager, DownloadTask& task) = 0;
  // Deletes those of the download's record files (its task state file, its sidecar) that `may`
  // allows (owned_files.h): a cancel's and a removal's clean-up.
  virtual void remove_records(const DownloadTask& task, const DeletableFiles& may) = 0;
  // Why a download built and not yet registered could not be kept (its records would be more than
  // the next start reads back), or nothing. Asked by the addition before it registers anything.
  virtual std::optional<std::string> refusal(const DownloadTask&) const { return std::nullopt; }
};

class NullTaskPersistence final : public TaskPersistence {
 public:
  void save_task_state(DownloadTask&) override {}
  void save_sidecar(DownloadTask&) override {}
  void append_history(DownloadManager&, DownloadTask&) override {}
  void remove_records(const DownloadTask&, const DeletableFiles&) override {}
};

// The system clock in whole seconds since 1970; 0 for a clock set before it.
std::uint64_t unix_seconds_now();

// The interface names a download uses now: the override when set (even empty), else its own list.
std::vector<std::string> current_interfaces(const DownloadTask& task);

struct ManagerOptions {
  // The home folder, which a destination folder's leading "~" names; the start-up gives the one
  // the Downloads and data folders come from.
  std::filesystem::path home_dir;
  std::filesystem::path download_dir;
  std::filesystem::path data_dir;
  AppSettings settings;
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  std::shared_ptr<TaskPersistence> persistence = std::make_shared<NullTaskPersistence>();
  TlsTrust trust;
  // How threads are started; replaceable so tests can play a system out of threads.
  ThreadStarter start_thread = start_system_thread;
  // Called whenever the last run (or start-up job) still going has returned, on its thread: hands
  // the memory the runs freed back to the system. Replaceable so tests can count the calls.
  std::function<void()> when_idle = release_free_memory;
  // The system's interface listing; replaceable so tests can name loopback aliases.
  std::function<std::vector<NetInterface>()> list_interfaces;
  // A connection that receives nothing for this long fails as broken; tests shorten it.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  // How long a cancel waits for a running download's run to stop before it cleans up beside it;
  // tests shorten it.
  std::chrono::milliseconds cancel_wait{1000};
};

// The one registry of downloads. Its locks are its own: every operation below takes the lock of
// the data it touches for itself alone and calls out to nothing while it holds it (only the
// chooser handed to reserve_first_free and the function handed to with_tasks_held run under a
// lock, and they take no lock of the manager), so no caller can take them in the wrong order.
//
// The program's lock rules are written once, each beside the data its lock guards: the manager's
// below (private), a download's at DownloadTask::hold_operations and DownloadTask::mu (download_task.h),
// a run's counters at TransferProgress::mu, the job runner's and a run handle's in job_runner.h. Read
// them there before taking a lock under another.
class DownloadManager {
 public:
  explicit DownloadManager(ManagerOptions options);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  // Stops every run (as a pause) and waits for every job thread.
  ~DownloadManager();

  const std::filesystem::path home_dir;
  const std::filesystem::path download_dir;
  const std::filesystem::path data_dir;
  const std::shared_ptr<SpeedLimiter> limiter;
  const TlsTrust trust;
  const std::chrono::milliseconds stall_timeout;
  const std::chrono::milliseconds cancel_wait;

  EventSink& events() { return *events_; }
  TaskPersistence& persistence() { return *persistence_; }
  JobRunner& jobs() { return jobs_; }
  std::vector<NetInterface> list_interfaces() const;

  // The program-wide proxy setting (none at start): a copy of this moment, or replaced whole.
  std::optional<ProxyConfig> proxy() const;
  void set_proxy(std::optional<ProxyConfig> proxy);
  // The settings: a copy of this moment, or replaced whole. The global limiter's rate is not
  // touched here; whoever changes the limit sets it.
  AppSettings settings() const;
  void set_settings(AppSettings settings);

  // The task table, keyed by id. A task stays registered until it is removed.
  std::shared_ptr<DownloadTask> find_task(const std::string& id) const;
  // Registers a task under its id, replacing any task registered under the same id.
  void insert_task(std::shared_ptr<DownloadTask> task);
  // Takes this very task out of the table; false when its id is not registered or names another task.
  bool remove_registered(const std::shared_ptr<DownloadTask>& task);
  // Every registered task, in the order of their ids.
  std::vector<std::shared_ptr<DownloadTask>> list_tasks() const;
  // Registers downloads brought back from their records at start: reserves every destination, then
  // inserts every task. A task already registered under the same id is replaced (its reservation
  // stays), unless its latest run has not ended: then it stays and the new one is dropped. Of an
  // imported task and one of the program's own with one id, the own one is registered whichever
  // comes first, and the imported one is left out and given back (as are imported tasks it
  // replaced), for the caller to tell. The reservation lock and then the table (with each replaced
  // task's lock) are taken once for the whole batch, never together, so a listing sees none or all
  // of the batch.
  std::vector<std::shared_ptr<DownloadTask>> register_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
  // Calls `use` once with every registered task while holding the task table, so that no download
  // is added, registered or removed until it returns (the exit save needs the table to stand still
  // while it writes the records). `use` may take the locks of those tasks and do file work, on
  // threads of its own too, but must not call the manager. Blocks for as long as `use` takes.
  void with_tasks_held(const std::function<void(const std::vector<std::shared_ptr<DownloadTask>>&)>& use);

  // Reserved destinations: each registered download reserves the key used_path_of(dest_path), so
  // no later addition is given the same folder.
  // Runs `choose` under the reservation lock and reserves the destination it returns. `choose` gets
  // a test telling whether no key names a path or a path inside it; it may look at the disk and
  // create the chosen folder (so two additions of one name never share one), but takes no lock of
  // its own.
  using DestinationChooser =
      std::function<std::filesystem::path(const std::function<bool(const std::filesystem::path&)>& is_free)>;
  std::filesystem::path reserve_first_free(const DestinationChooser& choose);
  // Releases a destination's key; releasing a free one changes nothing.
  void release_path(const std::filesystem::path& dest_path);

  // The file names of the downloads resumed at start-up, until the page takes them.
  void set_auto_resume_notice(std::vector<std::string> names);
  // Hands the names over and forgets them.
  std::vector<std::string> take_auto_resume_notice();

  // Starts a job beside the downloads' runs (the start-up restore and import) on a thread of the
  // job runner. `job` gets a token that shutdown stops first: every wait of a background job must
  // end on it. Shutdown waits for every background job before it stops the runs, so a background
  // job can never start a run that shutdown would miss. Fails with the system's words when no
  // thread can be had, and with "el gestor se está cerrando" once shutdown has begun. Whatever
  // `job` throws ends it quietly.
  Result<std::shared_ptr<JobHandle>> start_background_job(std::function<void(std::stop_token)> job);

  // Stops the background jobs and waits for them, then stops every run and waits for all job
  // threads; used at teardown.
  void shutdown();

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<TaskPersistence> persistence_;
  std::function<std::vector<NetInterface>()> list_interfaces_;

  // Guards tasks_ and registrations_. Taken before any task's lock, never after; held while task
  // locks are taken only by shutdown, register_tasks and with_tasks_held.
  mutable std::mutex tasks_mu_;
  std::map<std::string, std::shared_ptr<DownloadTask>> tasks_;
  std::uint64_t registrations_ = 0;     // the last `registration` given
  mutable std::shared_mutex proxy_mu_;  // guards proxy_ alone
  std::optional<ProxyConfig> proxy_;
  mutable std::shared_mutex settings_mu_;  // guards settings_ alone
  AppSettings settings_;
  std::mutex used_paths_mu_;  // guards used_paths_ alone, also while a destination is chosen
  std::set<std::string> used_paths_;
  std::mutex notice_mu_;  // guards auto_resume_notice_ alone
  std::vector<std::string> auto_resume_notice_;
  // Guards the stop request of background_stop_ and background_; taken before the job runner's lock
  // (a background job is started under it), never with another lock of the manager.
  std::mutex background_mu_;
  std::stop_source background_stop_;
  std::vector<std::shared_ptr<JobHandle>> background_;

  // Declared last: destroyed first, so no run outlives what it uses.
  JobRunner jobs_;
};

// The download's latest run (none before its first); done once that run has returned, closing
// steps included.
std::shared_ptr<JobHandle> latest_run(const DownloadTask& task);

// Waits, until `deadline` at most, for the runs that have come to their end but are still in their
// closing steps (records, last event, history: DownloadTask::closing_run); gives whether any was
// found. A run still transferring is not waited for. Blocks; holds no lock while it waits.
bool wait_closing_runs(const DownloadManager& manager, std::chrono::steady_clock::time_point deadline);

// The failure of an operation on a download that is not, or no longer, registered.
inline const Error kDownloadNotFound{"descarga no encontrada"};

// Looks a download up by id; fails with kDownloadNotFound.
Result<std::shared_ptr<DownloadTask>> get_task(DownloadManager& manager, const std::string& id);

}  // namespace quilvo
