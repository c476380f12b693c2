#include <gtest/gtest.h>

#include <limits>

#include "downloader/speed_limiter.h"

namespace quilvo {
namespace {

using namespace std::chrono_literals;

TEST(SpeedLimiter, UnlimitedRateNeverTouchesTheBucket) {
  const auto t0 = MonoClock::time_point{} + 10s;
  BucketState s{5.0, t0};
  EXPECT_EQ(limiter_take(s, 0, 1000, t0 + 1s), 0ns);
  EXPECT_EQ(limiter_take(s, 1000, 0, t0 + 1s), 0ns);
  EXPECT_EQ(s.tokens, 5.0);
  EXPECT_EQ(s.last, t0);
}

TEST(SpeedLimiter, DebtIsPaidByLaterRefills) {
  const auto t0 = MonoClock::time_point{} + 10s;
  BucketState s{0.0, t0};
  // 100 kB/s, a first chunk of 64 KiB at once: it waits for the whole chunk.
  auto w = limiter_take(s, 100000, 65536, t0);
  EXPECT_NEAR(std::chrono::duration<double>(w).count(), 0.65536, 1e-6);
  EXPECT_DOUBLE_EQ(s.tokens, -65536.0);
  // A chunk larger than one second's worth still passes whole; the next one also waits for the debt.
  BucketState slow{0.0, t0};
  EXPECT_NEAR(std::chrono::duration<double>(limiter_take(slow, 1000, 65536, t0)).count(), 65.536, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(limiter_take(slow, 1000, 1000, t0 + 65536ms)).count(), 1.0, 1e-6);
}

TEST(SpeedLimiter, IdleCreditIsCappedAtOneSecond) {
  const auto t0 = MonoClock::time_point{} + 10s;
  BucketState s{0.0, t0};
  EXPECT_EQ(limiter_take(s, 1000, 1000, t0 + 3600s), 0ns);  // one second of credit covers it
  EXPECT_DOUBLE_EQ(s.tokens, 0.0);
  BucketState t{0.0, t0};
  EXPECT_NEAR(std::chrono::duration<double>(limiter_take(t, 1000, 1500, t0 + 3600s)).count(), 0.5, 1e-9);
  // A clock that goes backwards refills nothing.
  BucketState u{0.0, t0};
  EXPECT_NEAR(std::chrono::duration<double>(limiter_take(u, 1000, 500, t0 - 5s)).count(), 0.5, 1e-9);
}

TEST(SpeedLimiter, AnEarlierReadingNeverMovesTheRefillTimeBack) {
  // Two takers read the clock 100 ms apart and reach the bucket in the opposite order. The late
  // one must not set the refill time back, or the next taker is credited those 100 ms again.
  const auto t0 = MonoClock::time_point{} + 10s;
  BucketState s{0.0, t0};
  EXPECT_EQ(limiter_take(s, 1000, 1000, t0 + 1000ms), 0ns);
  EXPECT_NEAR(std::chrono::duration<double>(limiter_take(s, 1000, 100, t0 + 900ms)).count(), 0.1, 1e-9);
  EXPECT_EQ(s.last, t0 + 1000ms);
  EXPECT_NEAR(std::chrono::duration<double>(limiter_take(s, 1000, 100, t0 + 1000ms)).count(), 0.2, 1e-9);
  EXPECT_DOUBLE_EQ(s.tokens, -200.0);
}

TEST(SpeedLimiter, SimulatedStreamHoldsTheRate) {
  // Two takers sharing one bucket, each sleeping exactly its wait: together they stay at the rate.
  const std::uint64_t rate = 250000;
  SpeedLimiter lim(rate, MonoClock::time_point{} + 1s);
  MonoClock::time_point now[2] = {MonoClock::time_point{} + 1s, MonoClock::time_point{} + 1s};
  std::uint64_t bytes = 0;
  for (int i = 0; i < 400; ++i) {
    auto& t = now[i % 2];
    t += lim.take(16384, t);
    bytes += 16384;
  }
  const double secs = std::chrono::duration<double>(std::max(now[0], now[1]) - (MonoClock::time_point{} + 1s)).count();
  EXPECT_NEAR(static_cast<double>(bytes) / secs, static_cast<double>(rate), rate * 0.05);
}

TEST(SpeedLimiter, RateChangesApplyFromTheNextStepAndProductsSaturate) {
  SpeedLimiter lim(0);
  EXPECT_EQ(lim.take(1 << 20), 0ns);
  lim.set_rate(1000);
  EXPECT_GT(lim.take(5000), 3s);
  EXPECT_EQ(kbps_to_rate(100), 100000u);
  EXPECT_EQ(kbps_to_rate(std::numeric_limits<std::uint64_t>::max() / 10), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quilvo
