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
#include <stop_token>
#include <thread>
#include <vector>

namespace quilvo {

// Sleeps for `d`, or less when a stop is requested first. True when the sleep ended on a stop.
// Every wait of a run goes through here, so pause and cancel never wait for a timer to run out.
bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop);

class JobHandle {
 public:
  void abort() noexcept { aborted_.store(true); }
  bool aborted() const noexcept { return aborted_.load(); }
  bool done() const;
  void wait() const;
  void mark_done();

 private:
  std::atomic<bool> aborted_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

class JobRunner {
 public:
  JobRunner() = default;
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;
  ~JobRunner();

  // Starts fn on a thread of its own; the handle is marked done when fn returns.
  std::shared_ptr<JobHandle> spawn(std::function<void(const JobHandle&)> fn);
  // Joins every thread started so far (threads started meanwhile are joined too).
  void join_all();
  // True when every run started so far has returned.
  bool all_done();

 private:
  struct Entry {
    std::shared_ptr<JobHandle> handle;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  void reap_finished_locked();
};

}  // namespace quilvo
