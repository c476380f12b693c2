// One program per data folder: the lock turns a second start away and is free again once the first
// holder goes.
#include "startup/instance_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quilvo {
namespace {

using Outcome = InstanceLock::Outcome;

TEST(InstanceLock, SecondHolderIsTurnedAwayUntilTheFirstGoes) {
  testing::TempDir home;
  const auto data = home / "data";
  {
    const InstanceLock first = InstanceLock::acquire(data);
    ASSERT_EQ(first.outcome(), Outcome::Held) << first.reason();
    EXPECT_EQ(InstanceLock::acquire(data).outcome(), Outcome::HeldByOther);
  }
  EXPECT_EQ(InstanceLock::acquire(data).outcome(), Outcome::Held);
  // Two data folders never share a lock.
  const InstanceLock a = InstanceLock::acquire(data);
  EXPECT_EQ(InstanceLock::acquire(home / "other").outcome(), Outcome::Held);
}

TEST(InstanceLock, AFolderThatCannotBeMadeLeavesTheProgramUnguarded) {
  testing::TempDir home;
  home.write("file", "x");
  const InstanceLock lock = InstanceLock::acquire(home / "file" / "data");
  EXPECT_EQ(lock.outcome(), Outcome::Unavailable);
  EXPECT_FALSE(lock.reason().empty());
}

}  // namespace
}  // namespace quilvo
