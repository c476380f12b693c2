#pragma once
// The HTTP(S) client of a download: the few settings the program chooses (connect time-out, idle
// time-out, proxy, source address, trust) fixed when it is built, and one request at a time run
// through libcurl.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "downloader/body_sink.h"
#include "downloader/records.h"
#include "downloader/result.h"

namespace quilvo {

// Where TLS trust comes from. Empty means the system's public roots; tests point it at a test CA.
struct TlsTrust {
  std::string ca_file;
};

struct HttpClientConfig {
  std::optional<std::string> proxy_url;  // "scheme://host:port", never carrying credentials
  bool proxy_socks = false;              // a SOCKS5 proxy: host names are resolved by the proxy
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  std::optional<std::string> local_address;  // every connection binds to this source address
  std::optional<std::string> bind_device;    // and, when set, to this interface
  long connect_timeout_ms = 15000;           // 0: the client's default
  // A request that receives nothing for this long fails as a broken connection; 0: never.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  TlsTrust trust;
  // The standard proxy variables, read when the client was built and no proxy of ours was set.
  struct EnvProxies {
    std::optional<std::string> http, https, all, no_proxy;
  };
  std::optional<EnvProxies> env;
};

// The easy handles a client keeps between its requests (http_client.cpp).
class KeptHandles;

// A client is its settings, and, when built by keeping_connections, the connections its requests
// leave open.
class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}
  HttpClient(HttpClientConfig config, std::shared_ptr<KeptHandles> kept)
      : config_(std::move(config)), kept_(std::move(kept)) {}
  const HttpClientConfig& config() const noexcept { return config_; }

  // A client with these settings whose requests hand the connections they leave open on to its
  // next requests, on any thread, instead of each opening its own: a round trip less for each, and a
  // TLS handshake less over HTTPS. Made for one run of one download (download_http): its
  // connections close when its last holder lets it go, and no other client reaches them, so they
  // never serve another run, another download or another interface. Does no network traffic;
  // throws std::bad_alloc.
  std::shared_ptr<const HttpClient> keeping_connections() const;
  // None for a client whose every request opens its own connections and closes them when it ends.
  KeptHandles* kept_handles() const noexcept { return kept_.get(); }

 private:
  HttpClientConfig config_;
  std::shared_ptr<KeptHandles> kept_;
};

// What a client is built from; every field has the value most callers want.
struct HttpClientOptions {
  std::optional<ProxyConfig> proxy;          // used only when present and enabled
  std::optional<std::string> local_address;  // every connection binds to this source address
  std::optional<std::string> bind_device;    // and, when set, to this interface
  TlsTrust trust;
  bool connect_timeout = true;  // false: the client's defaults (downloads imported from records)
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
};

// Builds a client; does no network traffic. Fails with "proxy inválido: {}" or
// "no se pudo crear el cliente HTTP: {}".
Result<std::shared_ptr<const HttpClient>> build_http_client(const HttpClientOptions& options);

// The head of the final response (redirects already followed).
struct HttpResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // raw name/value, in order
  std::string local_ip;                                      // empty when unknown

  // The first value of the named header when every byte is visible ASCII or a tab; none otherwise.
  std::optional<std::string> readable(std::string_view name) const;
  // The first value of the named header, whatever its bytes.
  const std::string* find(std::string_view name) const;
};

// Outcome of one request.
struct HttpResult {
  enum class Kind {
    Done,          // the head was delivered and the whole body (if any) too
    NoResponse,    // no head arrived: connection, TLS, proxy, redirect or request error, or a
                   // connection silent for the client's stall time-out before its head
    BodyError,     // the body stream broke after the head, or went silent for the stall time-out
    HeadRejected,  // on_head asked to drop the answer without its body
    ChunkStopped,  // on_chunk asked to stop
    Stopped,       // the stop token was seen while waiting for the server
  };
  Kind kind = Kind::Done;
  std::string error;  // libcurl's text for NoResponse and BodyError
};

struct HttpRequest {
  std::string url;
  std::optional<std::string> range;  // the value after "bytes="
  // Called once with the final response head; return false to drop the body unread.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called for every body chunk; return false to stop reading.
  std::function<bool(const char* data, std::size_t n)> on_chunk;
  std::stop_token stop;
  // Hint for the receive buffer (bytes); a limited download wants small chunks for an even pace.
  std::size_t buffer_size = 512 * 1024;
};

// Runs a GET through the client; blocks the calling thread until it ends. A stop is seen within
// about a second, also while the server is silent. Time spent inside on_head and on_chunk (a
// speed-limit wait, a write) never counts towards the stall time-out.
HttpResult perform_get(const HttpClient& client, const HttpRequest& request);

// A buffer size that keeps a throttled transfer smooth: about a fifth of a second of the rate.
std::size_t buffer_size_for_rate(std::uint64_t rate) noexcept;

// Makes libcurl's global state ready; safe to call many times from any thread.
void ensure_curl_initialised();

}  // namespace quilvo
