#pragma once
// One running program per data folder. Two programs on one data folder would restore and resume the
// same downloads into the same part files and overwrite each other's records; the second start is
// turned away instead. The lock is an advisory lock (flock) on a file in the data folder, so the
// system drops it when the process ends, however it ends: a crash never leaves a stale lock behind.
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/file_ops.h"

namespace quilvo {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";

class InstanceLock {
 public:
  enum class Outcome {
    Held,         // this process holds the lock until it ends (or the object goes)
    HeldByOther,  // another process holds it: do not start
    Unavailable,  // the folder or the file could not be made (a read-only home): nothing to guard
  };

  // Creates the data folder (mode 0700) and the lock file when missing, then tries the lock without
  // waiting. The lock file is opened as the program's own files are (open_own_file): a link, a FIFO
  // or anything but a regular file at its name makes the outcome Unavailable, and nothing is created
  // where a link points. Never throws; `reason()` holds the system's words when the outcome is Unavailable.
  static InstanceLock acquire(const std::filesystem::path& data_dir);

  Outcome outcome() const noexcept { return outcome_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  InstanceLock(Outcome outcome, Fd fd, std::string reason)
      : outcome_(outcome), fd_(std::move(fd)), reason_(std::move(reason)) {}

  Outcome outcome_;
  Fd fd_;  // open while Held: closing it is what releases the lock
  std::string reason_;
};

}  // namespace quilvo
