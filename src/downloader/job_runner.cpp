#include "downloader/job_runner.h"

#include <condition_variable>

namespace quilvo {

bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return cv.wait_for(lk, stop, d, [] { return false; }) || stop.stop_requested();
}

bool JobHandle::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

void JobHandle::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

void JobHandle::mark_done() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

JobRunner::~JobRunner() { join_all(); }

void JobRunner::reap_finished_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->handle->done()) {
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<JobHandle> JobRunner::spawn(std::function<void(const JobHandle&)> fn) {
  auto handle = std::make_shared<JobHandle>();
  std::lock_guard lk(mu_);
  reap_finished_locked();
  std::thread t([handle, fn = std::move(fn)] {
    fn(*handle);
    handle->mark_done();
  });
  entries_.push_back({handle, std::move(t)});
  return handle;
}

bool JobRunner::all_done() {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (!e.handle->done()) return false;
  return true;
}

void JobRunner::join_all() {
  for (;;) {
    std::vector<Entry> taken;
    {
      std::lock_guard lk(mu_);
      if (entries_.empty()) return;
      taken.swap(entries_);
    }
    for (auto& e : taken)
      if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace quilvo
