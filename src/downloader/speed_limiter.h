#pragma once
// A token bucket in bytes, shared by everyone who draws from it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace quilvo {

using MonoClock = std::chrono::steady_clock;

// Converts a limit in units of 1000 bytes per second to bytes per second, saturating instead of
// wrapping, so an absurd limit means "as fast as possible", never a tiny one.
std::uint64_t kbps_to_rate(std::uint64_t kbps) noexcept;

struct BucketState {
  double tokens = 0.0;  // bytes; negative is a debt later refills pay off
  MonoClock::time_point last{};
};

// The bucket step: refills by the time elapsed since `state.last` (capped at one second of rate),
// takes n and returns how long the caller must wait before using the n bytes. A `now` earlier than
// `state.last` refills nothing and never moves `state.last` back. The caller holds the bucket lock.
std::chrono::nanoseconds limiter_take(BucketState& state, std::uint64_t rate, std::uint64_t n,
                                      MonoClock::time_point now) noexcept;

class SpeedLimiter {
 public:
  explicit SpeedLimiter(std::uint64_t rate, MonoClock::time_point created = MonoClock::now());

  std::uint64_t rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
  // A new rate is seen from the next step on; tokens and the last refill stay as they are.
  void set_rate(std::uint64_t rate) noexcept { rate_.store(rate, std::memory_order_relaxed); }

  // Takes n bytes and returns the wait; never sleeps. The clock is read under the bucket lock, so
  // the takers' readings reach the bucket in the order they were made.
  std::chrono::nanoseconds take(std::uint64_t n);
  // The same at a given moment, for callers that keep time themselves (simulations).
  std::chrono::nanoseconds take(std::uint64_t n, MonoClock::time_point now);

 private:
  mutable std::mutex bucket_mu_;
  BucketState bucket_;  // guarded by bucket_mu_, held only for one limiter_take step
  std::atomic<std::uint64_t> rate_;
};

// Blocks until the caller may use n bytes. The wait also ends early when `stop` is requested, so a
// pause is honoured while a slow limit holds a large chunk back; the chunk itself is still valid.
void throttle(SpeedLimiter& limiter, std::uint64_t n, std::stop_token stop = {});

}  // namespace quilvo
