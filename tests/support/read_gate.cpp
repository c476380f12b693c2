/*
 * Holds back one read of a file with a fanotify permission mark, answered by a thread of its own.
 * The kernel blocks a marked read until a response is written. serve() takes these events, allows
 * those that need not wait and parks the first one from another process in holder_ and held_fd_,
 * which wakes wait_held(). The destructor stops the thread through a pipe, then answers the held
 * event.
 */
#include "support/read_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quilvo::testing {

ReadGate::ReadGate(const std::filesystem::path& file) {
  // Permission events need a content class; a plain notification group would refuse the
  // FAN_ACCESS_PERM mark below.
  fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fan_ < 0) {
    const std::string why = std::strerror(errno);
    ADD_FAILURE() << "fanotify is not available (" << why
                  << "): this test holds a read of a file and needs CAP_SYS_ADMIN (run the tests as root)";
    throw std::runtime_error("fanotify_init: " + why);
  }
  if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fan_);
    ADD_FAILURE() << "cannot watch " << file << ": " << why;
    throw std::runtime_error("fanotify_mark: " + why);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fan_);
    throw std::runtime_error("pipe2 failed");
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  thread_ = std::thread([this] { serve(); });
}

ReadGate::~ReadGate() {
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_write_, &byte, 1);
  // Joined before held_fd_ is read: from here on no other thread changes it, so no lock is needed.
  thread_.join();
  if (held_fd_ >= 0) {
    allow(held_fd_);
    ::close(held_fd_);
  }
  // Closing the group lets any read still waiting on it go.
  ::close(fan_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void ReadGate::allow(int event_fd) const {
  fanotify_response response{};
  response.fd = event_fd;
  response.response = FAN_ALLOW;
  [[maybe_unused]] auto written = ::write(fan_, &response, sizeof response);
}

void ReadGate::serve() {
  alignas(fanotify_event_metadata) std::array<char, 4096> buf{};
  for (;;) {
    std::array<pollfd, 2> fds{{{fan_, POLLIN, 0}, {wake_read_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the events, so shutdown wins even when reads are still queued.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fan_, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf.data());
    ssize_t left = n;
    // One read can return several events packed together, and each blocked reader needs its own
    // answer.
    for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      if (meta->fd < 0) continue;
      std::lock_guard lk(mu_);
      // holder_ is never cleared, so after the first hold every later read passes. The test's own
      // reads pass too, or it could block itself.
      if (holder_ || meta->pid == ::getpid()) {
        allow(meta->fd);
        ::close(meta->fd);
        continue;
      }
      holder_ = meta->pid;
      held_fd_ = meta->fd;
      cv_.notify_all();
    }
  }
}

std::optional<pid_t> ReadGate::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return holder_.has_value(); });
  return holder_;
}

}  // namespace quilvo::testing
