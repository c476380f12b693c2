/*
 * A timed wait that a stop request can cut short.
 */
#include "downloader/stop_wait.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quilvo {

bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate never holds, so spurious wake-ups keep waiting and stop_requested() decides the
  // result.
  return cv.wait_for(lk, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace quilvo
