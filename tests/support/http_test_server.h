#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/content.h"
#include "support/test_ca.h"

namespace quilvo::testing {

// http_test_server.py on 127.0.0.1 (or another 127.x address): every path is a
// generated file whose behaviour the query string chooses (see README.md).
class HttpTestServer {
 public:
  struct Options {
    const TestCa* tls = nullptr;  // serve HTTPS with this CA's server certificate
    std::string host = "127.0.0.1";
  };

  HttpTestServer();
  explicit HttpTestServer(const TestCa& ca);
  explicit HttpTestServer(Options options);

  std::uint16_t port() const noexcept { return port_; }
  const std::string& host() const noexcept { return options_.host; }
  bool tls() const noexcept { return options_.tls != nullptr; }
  // "http://127.0.0.1:<port>" or "https://..."; no trailing slash.
  std::string base_url() const;
  // base_url() + path_and_query, which starts with '/'.
  std::string url(std::string_view path_and_query) const;

  // Requests seen so far, oldest first (GET /__log). Control requests are not in it.
  nlohmann::json log() const;
  // The GET requests of the log, oldest first.
  std::vector<nlohmann::json> gets() const;
  // Forgets the log; with everything, also the times= counters and set() overrides.
  void reset(bool everything = false) const;
  // Requests carrying key=<key> behave as if their query had these values;
  // an empty value removes the parameter. Later calls add to earlier ones.
  void set(std::string_view key, const std::map<std::string, std::string>& params) const;
  void set(std::string_view key, std::string_view etag, std::string_view last_modified) const;

  ChildProcess& process() { return *process_; }

 private:
  std::string control(std::string_view path_and_query) const;

  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The Range header of a logged request, "" when it had none.
std::string range_of(const nlohmann::json& entry);

}  // namespace quilvo::testing
