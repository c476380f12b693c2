#pragma once
// Threads for jobs: each run of a download is one thread. A run cannot be killed; "abort" is a flag
// the run checks before it changes anything, and every run can be waited for, so an old run and a
// new run of one download never touch its files at the same time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "downloader/result.h"

namespace quilvo {

// Starts a thread running fn; throws std::system_error when the system has no thread to give.
// The manager takes one so tests can play a system that has run out of threads.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread start_system_thread(std::function<void()> fn);

class JobHandle {
 public:
  void abort() noexcept { aborted_.store(true); }
  bool aborted() const noexcept { return aborted_.load(); }
  // True once the run's function has returned, its closing steps included.
  bool done() const;
  void wait() const;
  // Waits at most `d`; true when the run is done.
  bool wait_for(std::chrono::nanoseconds d) const;
  void mark_done();

 private:
  std::atomic<bool> aborted_{false};
  // Guards done_ alone and takes nothing after it, so whether a run is done may be asked, or waited
  // for, under any other lock of the program.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

class JobRunner {
 public:
  // `when_idle`, when given, is called each time the jobs running fall to none, on the thread of the
  // job that ended last, after its handle is marked done; it must not call the runner. A job started
  // while it runs goes on beside it.
  explicit JobRunner(ThreadStarter start = start_system_thread, std::function<void()> when_idle = {});
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;
  ~JobRunner();

  // Starts fn on a thread of its own; the handle is marked done when fn returns. fn must not throw.
  // When the system gives no thread nothing runs, and the failure holds the system's own words.
  // Joins the threads of jobs already done first, so it may wait for one still in `when_idle`.
  Result<std::shared_ptr<JobHandle>> spawn(std::function<void(const JobHandle&)> fn);
  // A thread for a helper of a run (its progress sampler), joined by the run itself. Throws
  // std::system_error when the system has none to give.
  std::thread start_thread(std::function<void()> fn) const { return start_(std::move(fn)); }
  // Joins every thread started so far (threads started meanwhile are joined too).
  void join_all();
  // Waits at most `limit` until every run started so far (and any started meanwhile) has returned;
  // true when they all have. Joins nothing: a run still going at the deadline is left as it is.
  bool wait_all_for(std::chrono::nanoseconds limit);

 private:
  struct Entry {
    std::shared_ptr<JobHandle> handle;
    std::thread thread;
  };
  const ThreadStarter start_;
  const std::function<void()> when_idle_;
  // Jobs started and not yet returned; counted up under mu_ before a thread starts, down by the job's
  // own thread once it has returned, without a lock.
  std::atomic<std::size_t> running_{0};
  // Guards entries_ alone; taken after a task's lock when a run is started under it.
  std::mutex mu_;
  std::vector<Entry> entries_;
  void reap_finished_locked();
};

}  // namespace quilvo
