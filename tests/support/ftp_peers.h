#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quilvo::testing {

// Plain FTP: ftp_server.py (pyftpdlib) on 127.0.0.1, serving `root` read-only to
// one user with a password and to anonymous. It logs every command it receives.
class FtpServer {
 public:
  struct Options {
    std::filesystem::path root;
    std::string user = "quilvo";
    std::string password = "ftp-secret";
    std::vector<std::string> refuse;           // commands answered with 502, e.g. "REST", "SIZE"
    std::string masquerade;                    // the address PASV replies name instead of the real one
    std::uint64_t write_limit = 0;             // bytes per second on each data connection; 0: unlimited
    std::optional<std::uint64_t> stall_after;  // each retrieval sends this many bytes, then goes silent
    std::int64_t size_offset = 0;              // SIZE answers the real size plus this (a lie unless 0)
    bool no_final_reply = false;               // the control connection closes where 226 would follow a file
  };

  explicit FtpServer(Options options);

  std::uint16_t port() const noexcept { return port_; }
  const std::string& user() const noexcept { return options_.user; }
  const std::string& password() const noexcept { return options_.password; }
  // "ftp://127.0.0.1:<port>" + path (which starts with '/'); anonymous.
  std::string url(std::string_view path) const;
  // The same with the user and password in the address.
  std::string login_url(std::string_view path) const;
  // Command lines received so far, oldest first, as sent ("REST 2097152").
  std::vector<std::string> commands() const;

  ChildProcess& process() { return *process_; }

 private:
  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  mutable unsigned syncs_ = 0;
};

// Explicit FTPS: vsftpd on 127.0.0.1 with the CA's server certificate, serving
// `root` to anonymous only, over TLS only (control and data). USER anonymous
// is answered with 230 at once: no password is asked for.
class FtpsServer {
 public:
  FtpsServer(std::filesystem::path root, const TestCa& ca);

  std::uint16_t port() const noexcept { return port_; }
  // "ftps://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;
  ChildProcess& process() { return *process_; }

 private:
  TempDir dir_{"quilvo-vsftpd"};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quilvo::testing
