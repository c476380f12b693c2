#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quilvo::testing {

// tinyproxy in the foreground on 127.0.0.1, Basic auth required unless user
// is empty, CONNECT allowed to every port. It adds "Via: 1.1 tinyproxy
// (tinyproxy/<version>)" to requests it forwards, which the server's log shows.
class TinyProxy {
 public:
  struct Options {
    std::string user = "quilvo";
    std::string password = "proxy-secret";
  };

  TinyProxy();
  explicit TinyProxy(Options options);

  std::uint16_t port() const noexcept { return port_; }
  const std::string& user() const noexcept { return options_.user; }
  const std::string& password() const noexcept { return options_.password; }
  // "http://127.0.0.1:<port>"; with_credentials puts user:password@ in it.
  std::string url(bool with_credentials = false) const;
  // tinyproxy's own log (connections, auth failures), for failure messages.
  std::string log_text() const;
  ChildProcess& process() { return *process_; }

 private:
  Options options_;
  TempDir dir_{"quilvo-tinyproxy"};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// microsocks (SOCKS5) on 127.0.0.1 with username/password auth (none when user
// is empty). With bind_address (e.g. "127.0.0.5") its outgoing connections
// leave from that address, so a server's log proves the traffic came through it.
class MicroSocks {
 public:
  struct Options {
    std::string user = "quilvo";
    std::string password = "socks-secret";
    std::string bind_address;
  };

  MicroSocks();
  explicit MicroSocks(Options options);

  std::uint16_t port() const noexcept { return port_; }
  const std::string& user() const noexcept { return options_.user; }
  const std::string& password() const noexcept { return options_.password; }
  const std::string& bind_address() const noexcept { return options_.bind_address; }
  // "<scheme>://127.0.0.1:<port>", scheme socks5h (names resolved by the proxy) or socks5.
  std::string url(bool with_credentials = false, const std::string& scheme = "socks5h") const;
  ChildProcess& process() { return *process_; }

 private:
  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quilvo::testing
