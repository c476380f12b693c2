#include "downloader/speed_limiter.h"

#include "downloader/stop_wait.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quilvo {

std::uint64_t kbps_to_rate(std::uint64_t kbps) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kbps > kMax / 1000 ? kMax : kbps * 1000;
}

std::chrono::nanoseconds limiter_take(BucketState& state, std::uint64_t rate, std::uint64_t n,
                                      MonoClock::time_point now) noexcept {
  if (rate == 0 || n == 0) return std::chrono::nanoseconds::zero();
  // A reading older than the last refill (another taker got the lock first) refills nothing and
  // leaves the refill time alone: moving it back would credit the same interval twice.
  double elapsed = 0.0;
  if (now > state.last) {
    elapsed = std::chrono::duration<double>(now - state.last).count();
    state.last = now;
  }
  const double r = static_cast<double>(rate);
  const double need = static_cast<double>(n);
  const double available = std::min(elapsed * r + state.tokens, r);
  state.tokens = available - need;
  if (available >= need) return std::chrono::nanoseconds::zero();
  const double secs = (need - available) / r;
  // A wait beyond a day only happens with absurd inputs; cap it so the conversion cannot overflow.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(std::min(secs, 86400.0) * 1e9)));
}

SpeedLimiter::SpeedLimiter(std::uint64_t rate, MonoClock::time_point created) : rate_(rate) { bucket_.last = created; }

std::chrono::nanoseconds SpeedLimiter::take(std::uint64_t n, MonoClock::time_point now) {
  const std::uint64_t r = rate();
  if (r == 0 || n == 0) return std::chrono::nanoseconds::zero();
  std::lock_guard lk(bucket_mu_);
  return limiter_take(bucket_, r, n, now);
}

std::chrono::nanoseconds SpeedLimiter::take(std::uint64_t n) {
  const std::uint64_t r = rate();
  if (r == 0 || n == 0) return std::chrono::nanoseconds::zero();
  std::lock_guard lk(bucket_mu_);
  return limiter_take(bucket_, r, n, MonoClock::now());
}

void throttle(SpeedLimiter& limiter, std::uint64_t n, std::stop_token stop) {
  const auto wait = limiter.take(n);
  if (wait > std::chrono::nanoseconds::zero()) sleep_unless_stopped(wait, std::move(stop));
}

}  // namespace quilvo
