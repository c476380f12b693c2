#pragma once
// One download: what it is set up with (DownloadSetup), what its runs report, and the one owner of
// its life. A download's state, the reason its run was asked to stop, the token that stops that run
// and the runs themselves are private to DownloadTask: they change only through the operations below,
// in this file's .cpp, and the rules that bind them are kept there:
//   - a run starts only as the latest one, and never over a removed or completed download;
//   - "cancelled" is final against a run: no outcome of a run overwrites it;
//   - a resume answered after a pause wins: a run asked to stop by a pause is followed by a new run;
//   - a paused download keeps its reserved destination (its run's closing steps, download_job.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/download_state.h"
#include "downloader/http_client.h"
#include "downloader/job_runner.h"
#include "downloader/records.h"
#include "downloader/result.h"
#include "downloader/speed_limiter.h"
#include "downloader/transfer_progress.h"

namespace quilvo {

class DownloadManager;
struct DownloadInfo;

// What the application hands to code that holds only a task: the way to the manager and its events.
struct AppHandle {
  DownloadManager* manager = nullptr;
  void emit(std::string_view name, std::string payload) const;
};

// What a download is set up with: settled by whoever builds its task (an addition, the restore of a
// saved record, the import of a found one) before the task is shared, and never changed after, so a
// thread that holds the task reads it without a lock. The page's record and the saved records show
// these fields; the snapshot copies them from here in one piece.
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

// What a saved or found record says a download had come to, for a task built from it.
struct SavedOutcome {
  DownloadState state = DownloadState::Paused;
  std::optional<std::string> error;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<bool> hash_valid;
};

class DownloadTask;

// Proof that the holder has a download's operation lock (DownloadTask::hold_operations): the
// operations that decide on the state and then act on the download's files ask for it.
class OperationHold {
 public:
  OperationHold(OperationHold&&) noexcept = default;
  OperationHold& operator=(OperationHold&&) noexcept = default;
  void release() { lock_.unlock(); }

 private:
  friend class DownloadTask;
  explicit OperationHold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// A run's body, started by DownloadTask::begin_run under the task's lock: it must first wait for
// `previous` (the run before, none for the first) and then enter through enter_run. Gives the new
// run's handle, or the system's words when no thread could be had.
using RunSpawner = std::function<Result<std::shared_ptr<JobHandle>>(std::shared_ptr<JobHandle> previous)>;

class DownloadTask : public DownloadSetup {
 public:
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

  // Guards the public fields below and every private field but the operation lock's own. Taken
  // after progress->mu when both are needed, after the operation lock, and after the manager's task
  // table where that is held (its shutdown, register_tasks, the function handed to with_tasks_held);
  // a run is started (the job runner's lock) while it is held.
  mutable std::mutex mu;
  // What the progress sampler keeps of the interfaces, and the interface list a move chose.
  std::optional<std::vector<std::string>> interface_override;
  std::map<std::string, std::uint64_t> iface_speeds;
  std::map<std::string, std::uint64_t> iface_totals;
  double active_seconds = 0.0;
  std::vector<IfaceSpeed> iface_avg_speeds;

  std::atomic<std::uint64_t> speed_bps{0};
  std::atomic<bool> hashing{false};

  // ---- Reading ----
  DownloadState get_state() const;
  // The download at one moment, taken under its progress lock and then its own lock together:
  // the page's record, the saved records and the history entry are all made from it. Throws only
  // std::bad_alloc.
  DownloadInfo snapshot() const;
  // The download's latest run (none before its first); done once that run has returned, closing
  // steps included.
  std::shared_ptr<JobHandle> latest_run() const;
  // The run that brought the download to its present state while it is still in its closing steps
  // (the latest run that got past its start, not yet done, the download no longer queued or
  // running); none otherwise. A run a resume began and that has not entered is never it.
  std::shared_ptr<JobHandle> closing_run() const;
  // Whether a run of it has ever got past its start in this program.
  bool ran_here() const;
  // The stop asked of the run and not yet taken by it.
  std::optional<StopReason> stop_reason() const;
  // Whether the latest run's token has been asked to stop.
  bool stop_requested() const;

  // ---- Building (before the task is shared) ----
  // Brings the outcome a record kept back; no run, no token.
  void revive(SavedOutcome saved);

  // ---- The operation lock ----
  // Cancel, resume, set-interfaces, removal, a rehash's verdict and the start of a run each hold it
  // from their read of the state to their last write, so none of them decides on a state another is
  // changing (a cancel right after a resume cannot delete data under the new run; a resume during a
  // part merge waits for it). Taken before any other lock (the manager's table included) and held
  // across file work of this download only: never across a wait for a run that has not started
  // (that run needs it to learn it was aborted), and no snapshot, save or other download takes it.
  // Blocks until it is free; none for a download taken out of the table.
  std::optional<OperationHold> hold_operations();
  // The same without waiting: none also while another holder has it.
  std::optional<OperationHold> try_hold_operations();

  // ---- Commands ----
  enum class RunStart { Started, AlreadyRunning, AlreadyCompleted, NoThread };
  struct BegunRun {
    RunStart start = RunStart::Started;
    std::shared_ptr<JobHandle> previous;  // the run the new one waits for
    std::string no_thread;                // the system's words, for NoThread
  };
  // Starts a run unless one is going that nobody asked to stop, or the download completed. A run
  // that has not entered yet is aborted, and a run a pause has asked to stop is followed: the new
  // run waits for it and then goes on, so the last command answered wins. On NoThread nothing was
  // started and the state is as it was.
  BegunRun begin_run(const OperationHold& held, const RunSpawner& spawn);
  // The first run of a download just added, under the same rule as every later one: nothing when a
  // resume that came in since its registration has already begun a run (that run is the latest), or
  // a cancel made it final. A pause that came in since stays for the run to find.
  Result<Unit> begin_first_run(const OperationHold& held, const RunSpawner& spawn);
  // Records the reason and asks the latest run to stop, in one step (a run that finds its token
  // stopped always finds the reason with it). False, and nothing asked, for a final state.
  bool request_pause();
  void ask_to_stop(StopReason reason);
  // A cancel of a running download: a run that waits to start is aborted (under the operation lock
  // it cannot have entered), then the latest run is asked to stop for a cancel.
  void request_cancel(const OperationHold& held);
  enum class CancelMark { Marked, WasCompleted };
  // "cancelled" over anything but "completed", in one step with aborting a run that waits to start.
  CancelMark mark_cancelled(const OperationHold& held);
  // Waits, at most `bound`, for the latest started run to end (closing steps included); gives the
  // state then. Safe under the operation lock: a started run no longer takes it.
  DownloadState wait_for_stop(std::chrono::milliseconds bound) const;
  // Waits for the closing steps of the run that brought a stopped download to its state.
  void wait_closing_steps() const;
  // Marks a final download removed when `take_out` (the table's removal) succeeds, and aborts a run
  // that waits to start; false, with nothing changed, for an active download or a failed take-out.
  bool mark_removed(const OperationHold& held, const std::function<bool()>& take_out);
  // A rehash's verdict on the destination's digest: stored with the digest; a download that had
  // failed its digest check (failed, a digest stored, when `before` was looked at) and now matches
  // becomes completed, but only while no run started since. Gives the digest stored before.
  struct RehashBefore {
    DownloadState state;
    std::shared_ptr<JobHandle> run;
  };
  RehashBefore rehash_before() const;
  std::optional<std::string> mark_rehash(const RehashBefore& before, std::string digest, std::optional<bool> verdict);

  // ---- A run ----
  // The run's first step: under the operation lock and the task's lock, refuses any run but the
  // latest (an aborted one included), a removed or completed download, and otherwise sets "running"
  // and gives the run its token.
  std::optional<std::stop_source> enter_run(const JobHandle& self);
  bool cancel_recorded() const;
  std::optional<StopReason> take_stop_reason();
  // A run's outcome, unless the download was cancelled meanwhile; false when the state stayed.
  bool settle(DownloadState s);
  // "failed" with its text, unless cancelled.
  void fail(std::string text);
  // The digest of a completed run's file; `mismatch` (the failure's text) when it is not the one
  // expected, which fails the download.
  void record_digest(std::optional<std::string> digest, std::optional<bool> verdict,
                     std::optional<std::string> mismatch);
  void stamp_completion(std::uint64_t at);

  // ---- Shutdown ----
  void stop_for_shutdown();

 private:
  std::mutex op_mu_;
  bool removed_ = false;  // guarded by op_mu_: taken out of the table; no operation may act on it

  // Guarded by mu.
  DownloadState state_ = DownloadState::Queued;
  std::optional<std::string> error_;
  std::optional<std::uint64_t> completed_at_;
  std::optional<std::string> sha256_;
  std::optional<bool> hash_valid_;
  std::optional<std::stop_source> cancel_token_;
  std::optional<StopReason> stop_reason_;
  // The latest run, kept after it ends so the next run can wait for all of it (closing steps
  // included); replaced only by the start of the next run.
  std::shared_ptr<JobHandle> worker_;
  // The latest run that got past its start (none before the first). Unlike `worker_`, waiting for it
  // under the operation lock is safe: it no longer needs that lock.
  std::shared_ptr<JobHandle> started_run_;

  bool waits_to_start_locked() const { return worker_ && worker_ != started_run_; }
  // Records why the latest run stops and stops it; a download not yet given its first run gets the
  // token that run will take, already stopped. Under mu.
  void stop_locked(StopReason reason);
  // The run that started last (none before the first), read under mu.
  std::shared_ptr<JobHandle> started_run() const;
};

}  // namespace quilvo
