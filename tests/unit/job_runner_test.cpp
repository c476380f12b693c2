#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "downloader/job_runner.h"

namespace quilvo {
namespace {

using namespace std::chrono_literals;

// A runner whose idle hook notes how many of its jobs were still inside their function at each call.
class IdleWatch {
 public:
  IdleWatch()
      : runner_(
            [this](std::function<void()> fn) {
              if (refuse_) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
              return std::thread(std::move(fn));
            },
            [this] {
              std::lock_guard lk(mu_);
              calls_.push_back(inside_.load());
              cv_.notify_all();
            }) {}

  // Starts `jobs` jobs, waits until all of them are inside their function, then lets them return one
  // at a time, each waited for before the next goes; returns once the idle hook has been called after
  // the last (at most 10 s) and every thread has been joined, so no call of the hook is still to come.
  void burst(std::size_t jobs) {
    const std::size_t calls_before = calls().size();
    std::vector<std::promise<void>> gates(jobs);
    std::vector<std::shared_ptr<JobHandle>> handles;
    for (auto& gate : gates) {
      auto open = gate.get_future().share();
      auto spawned = runner_.spawn([this, open](const JobHandle&) {
        ++inside_;
        open.wait();
        --inside_;
      });
      ASSERT_TRUE(spawned.ok()) << spawned.error();
      handles.push_back(*spawned);
    }
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; inside_.load() < jobs;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the jobs did not all start";
      std::this_thread::yield();
    }
    for (std::size_t i = 0; i < jobs; ++i) {
      gates[i].set_value();
      handles[i]->wait();
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 10s, [&] { return calls_.size() > calls_before; });
    }
    runner_.join_all();
  }

  void refuse_threads(bool refuse) { refuse_ = refuse; }
  JobRunner& runner() { return runner_; }
  std::vector<std::size_t> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::atomic<bool> refuse_{false};
  std::atomic<std::size_t> inside_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> calls_;  // guarded by mu_
  JobRunner runner_;                // declared last: its threads are joined before the rest goes
};

// Memory goes back to the system once the last job running has returned: never while another still
// runs, once per burst however many jobs it held, and a job the system gave no thread to does not
// hold it back.
TEST(JobRunner, CallsItsIdleHookWhenTheLastRunningJobHasReturned) {
  IdleWatch watch;
  watch.burst(3);
  EXPECT_EQ(watch.calls(), std::vector<std::size_t>{0});

  watch.refuse_threads(true);
  EXPECT_FALSE(watch.runner().spawn([](const JobHandle&) {}).ok());
  watch.refuse_threads(false);
  watch.burst(1);
  EXPECT_EQ(watch.calls(), (std::vector<std::size_t>{0, 0}));
}

}  // namespace
}  // namespace quilvo
