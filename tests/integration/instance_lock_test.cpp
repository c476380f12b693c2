// One program per data folder: the lock turns a second start away and is free again once the first
// holder goes.
#include "startup/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Something planted at the lock's name is not the program's: a link is never followed (nothing is
// created where it points) and a FIFO is never taken for the lock file.
TEST(InstanceLock, WhatOthersPutAtItsNameIsNeitherFollowedNorTaken) {
  struct Case {
    const char* what;
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& elsewhere);
    const char* reason;
  };
  const Case cases[] = {
      {"a dangling link", [](const auto& at, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere, at); },
       "es un enlace simbólico"},
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "no es un archivo normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home;
    const auto data = home / "data";
    std::filesystem::create_directory(data);
    c.plant(data / kInstanceLockFileName, home / "created-elsewhere");
    const InstanceLock lock = InstanceLock::acquire(data);
    EXPECT_EQ(lock.outcome(), Outcome::Unavailable);
    EXPECT_EQ(lock.reason(), c.reason);
    EXPECT_FALSE(std::filesystem::exists(home / "created-elsewhere"));
  }
}

}  // namespace
}  // namespace quilvo
