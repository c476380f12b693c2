#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/net.h"

namespace quilvo::testing {

// A daemon (tinyproxy, microsocks, nginx) has no stdin to watch: if the test
// process dies without running destructors (a sanitizer abort, a ctest timeout)
// the kernel must end the daemon. The death signal follows the spawning
// thread, so peers belong to the thread that owns them, as tests do anyway.
inline std::vector<std::string> dying_with_test(std::vector<std::string> argv) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  require_tool(kSetpriv);
  argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "KILL", "--"});
  return argv;
}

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
