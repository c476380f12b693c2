#include "downloader/download_task.h"

#include "downloader/download_info.h"
#include "downloader/download_manager.h"

namespace quilvo {

void AppHandle::emit(std::string_view name, std::string payload) const {
  if (manager != nullptr) manager->events().emit(name, std::move(payload));
}

DownloadState DownloadTask::get_state() const {
  std::lock_guard lk(mu);
  return state_;
}

DownloadInfo DownloadTask::snapshot() const {
  DownloadInfo info{setup()};

  const TransferProgress& p = *progress;
  std::lock_guard plk(p.mu);
  info.total = p.total;
  info.received = p.received.load();
  info.speed_bps = speed_bps.load();
  info.seg_progress = p.seg_progress;
  info.src_ips = p.src_ips;
  info.range_fallback = p.range_fallback.load();
  info.etag = p.etag;
  info.last_modified = p.last_modified;

  std::lock_guard tlk(mu);
  info.state = state_;
  info.error = error_;
  info.completed_at = completed_at_;
  info.sha256 = sha256_;
  info.hash_valid = hash_valid_;
  info.hashing = hashing.load();
  // The effective interface list, read once under the same lock as the speeds it orders.
  info.bound_ifaces = interface_override ? *interface_override : interfaces;
  if (!info.bound_ifaces.empty()) info.bound_iface = info.bound_ifaces.front();
  info.iface_speeds = in_interface_order(info.bound_ifaces, iface_speeds, [](std::uint64_t v) { return v; });
  info.iface_avg_speeds = iface_avg_speeds;
  return info;
}

std::shared_ptr<JobHandle> DownloadTask::latest_run() const {
  std::lock_guard lk(mu);
  return worker_;
}

std::shared_ptr<JobHandle> DownloadTask::closing_run() const {
  std::lock_guard lk(mu);
  if (state_ == DownloadState::Queued || state_ == DownloadState::Running) return nullptr;
  if (!started_run_ || started_run_->done()) return nullptr;
  return started_run_;
}

bool DownloadTask::ran_here() const {
  std::lock_guard lk(mu);
  return started_run_ != nullptr;
}

std::optional<StopReason> DownloadTask::stop_reason() const {
  std::lock_guard lk(mu);
  return stop_reason_;
}

bool DownloadTask::stop_requested() const {
  std::lock_guard lk(mu);
  return cancel_token_ && cancel_token_->stop_requested();
}

void DownloadTask::revive(SavedOutcome saved) {
  std::lock_guard lk(mu);
  state_ = saved.state;
  error_ = std::move(saved.error);
  completed_at_ = saved.completed_at;
  sha256_ = std::move(saved.sha256);
  hash_valid_ = saved.hash_valid;
}

std::optional<OperationHold> DownloadTask::hold_operations() {
  std::unique_lock op(op_mu_);
  if (removed_) return std::nullopt;
  return OperationHold(std::move(op));
}

std::optional<OperationHold> DownloadTask::try_hold_operations() {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock() || removed_) return std::nullopt;
  return OperationHold(std::move(op));
}

DownloadTask::BegunRun DownloadTask::begin_run(const OperationHold&, const RunSpawner& spawn) {
  // One step under the task's lock: a run that has not yet entered is aborted and its token
  // replaced together, and the new run is registered before another resume can look.
  std::lock_guard lk(mu);
  if (state_ == DownloadState::Completed) return {.start = RunStart::AlreadyCompleted};
  // A running download whose token nobody stopped needs nothing. One whose run a pause has asked to
  // stop is still "running" until that run winds down: the resume came after the pause, so a new
  // run follows the stopping one instead of the pause having the last word.
  const bool stopping = cancel_token_ && cancel_token_->stop_requested();
  if (state_ == DownloadState::Running && !stopping) return {.start = RunStart::AlreadyRunning};
  BegunRun begun{.previous = worker_};
  if (begun.previous) begun.previous->abort();
  stop_reason_.reset();
  cancel_token_.emplace();
  auto spawned = spawn(begun.previous);
  if (!spawned.ok()) {
    begun.start = RunStart::NoThread;
    begun.no_thread = spawned.error();
    return begun;
  }
  worker_ = std::move(*spawned);
  return begun;
}

Result<Unit> DownloadTask::begin_first_run(const OperationHold&, const RunSpawner& spawn) {
  std::lock_guard lk(mu);
  // A cancel that came in since the registration is final: no run for it. A resume that came in
  // since has begun the run this one would be: a second one would fetch the file beside it.
  if (state_ != DownloadState::Queued || worker_) return Unit{};
  if (!cancel_token_) cancel_token_.emplace();
  auto spawned = spawn(nullptr);
  if (!spawned.ok()) return Error{spawned.error()};
  worker_ = std::move(*spawned);
  return Unit{};
}

void DownloadTask::stop_locked(StopReason reason) {
  stop_reason_ = reason;
  if (!cancel_token_) cancel_token_.emplace();
  cancel_token_->request_stop();
}

std::shared_ptr<JobHandle> DownloadTask::started_run() const {
  std::lock_guard lk(mu);
  return started_run_;
}

bool DownloadTask::request_pause() {
  std::lock_guard lk(mu);
  if (is_final(state_)) return false;
  stop_locked(StopReason::Pause);
  return true;
}

void DownloadTask::ask_to_stop(StopReason reason) {
  std::lock_guard lk(mu);
  stop_locked(reason);
}

void DownloadTask::request_cancel(const OperationHold&) {
  std::lock_guard lk(mu);
  if (waits_to_start_locked()) worker_->abort();
  stop_reason_ = StopReason::Cancel;
  if (cancel_token_) cancel_token_->request_stop();
}

DownloadTask::CancelMark DownloadTask::mark_cancelled(const OperationHold&) {
  std::lock_guard lk(mu);
  if (state_ == DownloadState::Completed) return CancelMark::WasCompleted;
  state_ = DownloadState::Cancelled;
  // Under the operation lock a run that waits to start cannot enter: aborted, it returns untouched.
  if (waits_to_start_locked()) worker_->abort();
  return CancelMark::Marked;
}

DownloadState DownloadTask::wait_for_stop(std::chrono::milliseconds bound) const {
  if (const std::shared_ptr<JobHandle> run = started_run()) run->wait_for(bound);
  return get_state();
}

void DownloadTask::wait_closing_steps() const {
  if (const std::shared_ptr<JobHandle> run = started_run()) run->wait();
}

bool DownloadTask::mark_removed(const OperationHold&, const std::function<bool()>& take_out) {
  if (!is_final(get_state()) || !take_out()) return false;
  removed_ = true;
  std::lock_guard lk(mu);
  if (waits_to_start_locked()) worker_->abort();
  return true;
}

DownloadTask::RehashBefore DownloadTask::rehash_before() const {
  std::lock_guard lk(mu);
  return {state_, worker_};
}

std::optional<std::string> DownloadTask::mark_rehash(const RehashBefore& before, std::string digest,
                                                     std::optional<bool> verdict) {
  std::lock_guard lk(mu);
  std::optional<std::string> previous = std::exchange(sha256_, std::move(digest));
  hash_valid_ = verdict;
  const bool failed_its_digest = before.state == DownloadState::Failed && previous.has_value();
  const bool still_that_failure = state_ == DownloadState::Failed && worker_ == before.run;
  if (failed_its_digest && verdict == true && still_that_failure) {
    state_ = DownloadState::Completed;
    error_.reset();
  }
  return previous;
}

std::optional<std::stop_source> DownloadTask::enter_run(const JobHandle& self) {
  std::lock_guard op(op_mu_);
  std::lock_guard lk(mu);
  // A run a resume followed up on may find the download completed by the run before it.
  // Only the latest run may enter: any other one, whoever began it, would write the download's files
  // beside it.
  if (self.aborted() || worker_.get() != &self || removed_ || state_ == DownloadState::Completed || !cancel_token_)
    return std::nullopt;
  state_ = DownloadState::Running;
  error_.reset();
  started_run_ = worker_;
  return *cancel_token_;
}

bool DownloadTask::cancel_recorded() const {
  std::lock_guard lk(mu);
  return stop_reason_ == StopReason::Cancel;
}

std::optional<StopReason> DownloadTask::take_stop_reason() {
  std::lock_guard lk(mu);
  return std::exchange(stop_reason_, std::nullopt);
}

bool DownloadTask::settle(DownloadState s) {
  std::lock_guard lk(mu);
  if (state_ == DownloadState::Cancelled) return false;
  state_ = s;
  return true;
}

void DownloadTask::fail(std::string text) {
  std::lock_guard lk(mu);
  if (state_ == DownloadState::Cancelled) return;
  state_ = DownloadState::Failed;
  error_ = std::move(text);
}

void DownloadTask::record_digest(std::optional<std::string> digest, std::optional<bool> verdict,
                                 std::optional<std::string> mismatch) {
  std::lock_guard lk(mu);
  sha256_ = std::move(digest);
  if (verdict) hash_valid_ = verdict;
  if (mismatch && state_ != DownloadState::Cancelled) {
    state_ = DownloadState::Failed;
    error_ = std::move(mismatch);
  }
}

void DownloadTask::stamp_completion(std::uint64_t at) {
  std::lock_guard lk(mu);
  completed_at_ = at;
}

void DownloadTask::stop_for_shutdown() {
  std::lock_guard lk(mu);
  if (worker_) worker_->abort();
  if (cancel_token_) cancel_token_->request_stop();
}

}  // namespace quilvo
