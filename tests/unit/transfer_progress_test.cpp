#include <gtest/gtest.h>

#include <numeric>

#include "downloader/transfer_progress.h"

namespace quilvo {
namespace {

std::vector<std::uint64_t> segments(const TransferProgress& p) {
  std::lock_guard lk(p.mu);
  return p.seg_progress;
}

// After every operation `received` is the sum of the segments' counts: the sampler's speed and the
// page's percentage read the one, the per-segment bars the other.
void expect_consistent(const TransferProgress& p) {
  const auto s = segments(p);
  EXPECT_EQ(p.received.load(), std::accumulate(s.begin(), s.end(), std::uint64_t{0}));
}

TEST(TransferProgress, EveryChangeKeepsReceivedEqualToTheSegmentsSum) {
  TransferProgress p;
  p.reset({100, 0, 50});
  expect_consistent(p);
  p.credit(1, 30, std::string("eth0"));
  p.credit(2, 5);
  EXPECT_EQ(segments(p), (std::vector<std::uint64_t>{100, 30, 55}));
  expect_consistent(p);

  // A rewind never takes more than its segment holds, so no other segment's bytes leave the total.
  p.rewind(1, 1000);
  EXPECT_EQ(segments(p), (std::vector<std::uint64_t>{100, 0, 55}));
  EXPECT_EQ(p.received.load(), 155u);

  // A segment beyond the list joins it instead of being counted nowhere.
  p.credit(4, 7);
  EXPECT_EQ(segments(p), (std::vector<std::uint64_t>{100, 0, 55, 0, 7}));
  expect_consistent(p);

  // Interfaces are credited, never rewound: those bytes did cross the link.
  std::lock_guard lk(p.mu);
  EXPECT_EQ(p.iface_bytes, (std::map<std::string, std::uint64_t>{{"eth0", 30}}));
}

}  // namespace
}  // namespace quilvo
