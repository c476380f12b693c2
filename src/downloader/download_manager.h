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
#include "downloader/event_sink.h"
#include "downloader/http_client.h"
#include "downloader/job_runner.h"
#include "downloader/records.h"
#include "downloader/result.h"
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

// What a download is set up with: settled by whoever builds its task (an addition, the restore of a
// saved record, the import of a found one) before the task is shared, and never changed after, so a
// thread that holds the task reads it without a lock. The page's record and the saved records show
// these fields; each snapshot copies them from here in one piece.
struct DownloadSetup {
  std::string id;
  std::string url;
  std::string filename;
  std::filesystem::path dest_path;
  std::vector<std::string> interfaces;  // its own list; current_interfaces() gives the one in use
  std::optional<std::string> interface;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::uint64_t segments = 1;
  std::uint64_t connections = 1;
  std::uint64_t created_at = 0;
  std::optional<std::string> expected_sha256;
};

struct DownloadTask : DownloadSetup {
  DownloadTask() = default;
  explicit DownloadTask(DownloadSetup setup) : DownloadSetup(std::move(setup)) {}
  const DownloadSetup& setup() const noexcept { return *this; }

  // Fixed when the task is built, as its setup is: where its task state file goes and what its
  // runs use.
  std::filesystem::path record_path;
  AppHandle app;
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  // Registered by the import: its record was found in Downloads with no task state file of this
  // program, so its destination may be a file the user already had. It never deletes that file
  // (owned_files.h), never gets a task state file and is never resumed but by the user. Kept for the
  // task's life, after a resume too (a re-download is a new download, not imported), and saved
  // nowhere: with no task state file it can come back only through the import, which sets it again.
  bool imported = false;
  // Set by the manager, under its table's lock, when the task enters the table: a later registration
  // gets a larger number. It orders downloads created within the same second (`created_at` counts
  // whole seconds); never changed after, so a reader that found the task through the table may read it.
  std::uint64_t registration = 0;

  // The operation lock: cancel, resume, set-interfaces, removal and the start of a run each hold it
  // from their read of the state to their last write, so none of them decides on a state another is
  // changing (a cancel right after a resume cannot delete data under the new run; a resume during a
  // part merge waits for it). Taken before any other lock (the manager's table included) and held
  // across file work of this download only: never across a wait for a run that has not started (that
  // run needs it to learn it was aborted), and no snapshot, save or other download ever takes it.
  std::mutex op_mu;
  bool removed = false;  // guarded by op_mu: taken out of the table; no operation may act on it

  // Guarded by `mu`. Taken after progress->mu when both are needed, and after the manager's task
  // table where that is held (its shutdown, register_tasks, the function handed to with_tasks_held);
  // a run is started (the job runner's lock) while it is held.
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
  // The latest run, kept after it ends so the next run can wait for all of it (closing steps
  // included); replaced only by the start of the next run.
  std::shared_ptr<JobHandle> worker;
  // The latest run that got past its start (none before the first). Unlike `worker`, waiting for it
  // under the operation lock is safe: it no longer needs that lock.
  std::shared_ptr<JobHandle> started_run;

  std::atomic<std::uint64_t> speed_bps{0};
  std::atomic<bool> hashing{false};

  DownloadState get_state() const {
    std::lock_guard lk(mu);
    return state;
  }
  // A run's outcome, unless the download was cancelled meanwhile (a cancel's own clean-up may set
  // "cancelled" while the run is still finishing): a run never overwrites "cancelled". False when
  // the state was left as it was.
  bool settle_state(DownloadState s) {
    std::lock_guard lk(mu);
    if (state == DownloadState::Cancelled) return false;
    state = s;
    return true;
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
  // How threads are started; replaceable so tests can play a system out of threads.
  ThreadStarter start_thread = start_system_thread;
  // The system's interface listing; replaceable so tests can name loopback aliases.
  std::function<std::vector<NetInterface>()> list_interfaces;
  // A connection that receives nothing for this long fails as broken; tests shorten it.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  // How long a cancel waits between its looks at a run that has not stopped yet; tests shorten it.
  std::chrono::milliseconds cancel_look_interval{50};
};

// The one registry of downloads. Its locks are its own: every operation below takes the lock of
// the data it touches for itself alone and calls out to nothing while it holds it (only the
// chooser handed to reserve_first_free and the function handed to with_tasks_held run under a
// lock, and they take no lock of the manager), so no caller can take them in the wrong order.
//
// The program's lock rules are written once, each beside the data its lock guards: the manager's
// below (private), a download's at DownloadTask::op_mu and DownloadTask::mu, a run's counters at
// TransferProgress::mu, the job runner's and a run handle's in job_runner.h. Read them there before
// taking a lock under another.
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
  const std::chrono::milliseconds cancel_look_interval;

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

// The failure of an operation on a download that is not, or no longer, registered.
inline const Error kDownloadNotFound{"descarga no encontrada"};

// Looks a download up by id; fails with kDownloadNotFound.
Result<std::shared_ptr<DownloadTask>> get_task(DownloadManager& manager, const std::string& id);

}  // namespace quilvo
