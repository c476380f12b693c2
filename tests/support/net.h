#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilvo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to 0, read it
// back). Another process may still take it: peers that need a fixed port
// check that they themselves listen and retry with a new one.
std::uint16_t free_port();

// A TCP socket listening on 127.0.0.1 at a port the system chose, for peers written in a test.
// Connections wait in its backlog until accepted; nobody accepting them makes a peer that never
// answers. Closes itself; throws std::system_error when it cannot listen.
class ListeningSocket {
 public:
  ListeningSocket();
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int fd() const noexcept { return fd_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True once host:port accepts a TCP connection, false at the deadline.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

// Percent-encodes everything but RFC 3986 unreserved characters, for query values
// such as etag=%22abc%22 or lm=Wed%2C%2021%20Oct%202015...
std::string url_escape(std::string_view text);

}  // namespace quilvo::testing
