#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace quilvo::testing {

// Holds the first read of one file by another process until released, through a fanotify
// permission mark: a test can catch a program at the exact moment it starts reading that file (a
// join about to copy its last part) and kill it there. Reads by this process, and every read after
// the held one, go through at once. Needs CAP_SYS_ADMIN; without it the constructor fails the test
// with a message saying so and throws std::runtime_error.
class ReadGate {
 public:
  explicit ReadGate(const std::filesystem::path& file);
  ~ReadGate();  // lets every held read go
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // The pid of the process whose read is held, once one is; none at the deadline.
  std::optional<pid_t> wait_held(std::chrono::milliseconds timeout);

 private:
  void serve();
  void allow(int event_fd) const;

  int fan_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<pid_t> holder_;  // guarded by mu_
  int held_fd_ = -1;             // the held event's file, answered at the end
  std::thread thread_;
};

}  // namespace quilvo::testing
