#pragma once
// A gate one thread waits at until another opens it, for tests that hold a run at a chosen step.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quilvo::testing {

// The waiter's arrival can be waited for; open() lets every waiter through, now and later.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lk(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool wait_arrived(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

}  // namespace quilvo::testing
