#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/child_process.h"
#include "support/net.h"

namespace quilvo::testing {

// Starts a peer that must be told its port up front. A free port can be
// taken by someone else before the peer binds it, so the peer only counts as
// up once it is the process listening there; if it died (port taken), a new
// port is tried.
inline std::unique_ptr<ChildProcess> start_on_free_port(
    const std::string& what, std::uint16_t& port,
    const std::function<std::unique_ptr<ChildProcess>(std::uint16_t)>& launch) {
  constexpr int kAttempts = 5;
  std::string last_failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port = free_port();
    auto child = launch(port);
    if (child->wait_listening(port, std::chrono::seconds(20))) return child;
    last_failure = child->describe();
    if (child->running()) break;  // alive but not listening: retrying would not help
  }
  throw std::runtime_error(what + " did not start listening on 127.0.0.1: " + last_failure);
}

}  // namespace quilvo::testing
