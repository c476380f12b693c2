#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quilvo::testing {

// nginx serving a directory on 127.0.0.1 with its own prefix, config, logs
// and temp folders in a TempDir: a fast, real-world HTTP/1.1 peer with
// ranges, ETag and Last-Modified, for large files and speed measurements.
class Nginx {
 public:
  struct Options {
    std::filesystem::path root;     // served as "/"
    bool master_process = false;    // true: a master and one worker process
    bool access_log = false;        // off keeps the disk quiet during benchmarks
    std::string server_directives;  // added verbatim inside server { }, e.g. "limit_rate 1m;"
    int worker_connections = 1024;  // more for benchmarks with thousands of connections at once
  };

  explicit Nginx(std::filesystem::path root);
  explicit Nginx(Options options);

  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const;
  std::string url(std::string_view path) const;  // path starts with '/'
  std::string error_log() const;
  std::string access_log() const;
  ChildProcess& process() { return *process_; }

 private:
  Options options_;
  TempDir dir_{"quilvo-nginx"};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quilvo::testing
