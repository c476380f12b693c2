/*
 * Each job runs on its own thread and shares a JobHandle with the runner, which keeps the handle
 * beside the thread until it is joined. The job marks its handle once its function returns; a
 * later spawn joins such threads and drops their entries. Timed waiting goes through the handles,
 * while join_all empties the list and blocks on the threads themselves.
 */
#include "downloader/job_runner.h"

#include <system_error>

namespace quilvo {

std::thread start_system_thread(std::function<void()> fn) { return std::thread(std::move(fn)); }

bool JobHandle::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

void JobHandle::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool JobHandle::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

void JobHandle::mark_done() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

JobRunner::JobRunner(ThreadStarter start, std::function<void()> when_idle)
    : start_(start ? std::move(start) : start_system_thread), when_idle_(std::move(when_idle)) {}

JobRunner::~JobRunner() { join_all(); }

void JobRunner::reap_finished_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->handle->done()) {
      // Destroying a joinable std::thread terminates the process, so the join comes before the
      // erase.
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::shared_ptr<JobHandle>> JobRunner::spawn(std::function<void(const JobHandle&)> fn) {
  auto handle = std::make_shared<JobHandle>();
  std::lock_guard lk(mu_);
  reap_finished_locked();
  // Room first: once the thread exists, nothing may fail before it is recorded for joining.
  entries_.reserve(entries_.size() + 1);
  std::thread t;
  // Counted before the thread exists: a quick job could otherwise subtract from 0, wrap the count
  // and miss the fall from 1 that calls when_idle_.
  running_.fetch_add(1);
  try {
    t = start_([this, handle, fn = std::move(fn)] {
      fn(*handle);
      handle->mark_done();
      // The runner outlives this thread: its destructor joins every thread it started.
      if (running_.fetch_sub(1) == 1 && when_idle_) when_idle_();
    });
  } catch (const std::system_error& e) {
    running_.fetch_sub(1);
    return Error{e.what()};
  }
  entries_.push_back({handle, std::move(t)});
  return handle;
}

bool JobRunner::wait_all_for(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<JobHandle> running;
    {
      std::lock_guard lk(mu_);
      for (const auto& e : entries_)
        if (!e.handle->done()) {
          // This copy keeps the handle alive once mu_ is released, when another thread may erase
          // its entry.
          running = e.handle;
          break;
        }
    }
    if (!running) return true;
    // All jobs share one deadline: with a limit of 10 s, a first wait of 4 s leaves 6 s for the
    // rest.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || !running->wait_for(left)) return false;
  }
}

void JobRunner::join_all() {
  for (;;) {
    std::vector<Entry> taken;
    {
      std::lock_guard lk(mu_);
      if (entries_.empty()) return;
      // Joining outside mu_ lets a job being joined still call spawn without deadlock; the next
      // pass collects what it added.
      taken.swap(entries_);
    }
    for (auto& e : taken)
      if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace quilvo
