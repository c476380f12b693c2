#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilvo::testing {

// One request with libcurl's easy interface, for checking peers without the engine.
struct FetchOptions {
  std::string method;                // empty: GET; "HEAD" sends no body back
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // verify HTTPS against this CA (verification is always on)
  std::string proxy;                 // "http://127.0.0.1:P", "socks5h://127.0.0.1:P"; empty: none, env ignored
  std::string proxy_userpwd;         // "user:password"
  bool proxy_tunnel = false;         // CONNECT even for http:// URLs
  bool follow = false;
  long max_redirects = 20;
  std::chrono::milliseconds timeout{30000};
  // Abort when the transfer stays below low_speed_limit bytes/s this long (0: never).
  // curl averages over its last ~5 s, so a burst before a stall delays the abort
  // unless the limit is well above burst / 5 s.
  std::chrono::seconds low_speed_time{0};
  long low_speed_limit = 1;
};

struct FetchResult {
  CURLcode code = CURLE_OK;
  std::string error;                                         // curl's error buffer
  long status = 0;                                           // of the last response
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response, names as sent
  std::string body;
  std::string effective_url;
  long redirects = 0;
  double seconds = 0;

  // Case-insensitive; the last one when repeated.
  std::optional<std::string> header(std::string_view name) const;
};

FetchResult fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace quilvo::testing
