/*
 * Blocks other opens of a file by holding a kernel write lease until open() or the destructor
 * closes the descriptor, which gives the lease up.
 */
#include "support/open_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quilvo::testing {

OpenGate::OpenGate(const std::filesystem::path& file) : old_sigio_(std::signal(SIGIO, SIG_IGN)) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0)
    ADD_FAILURE() << "cannot take a lease on " << file << ": " << std::strerror(errno);
}

OpenGate::~OpenGate() {
  open();
  std::signal(SIGIO, old_sigio_);
}

// While a lease is being broken, F_GETLEASE reports the type it must change to instead of F_WRLCK.
bool OpenGate::someone_waiting() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }

void OpenGate::open() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quilvo::testing
