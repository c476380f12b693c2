#include "downloader/http_client.h"

#include "downloader/ascii.h"
#include "downloader/curl_easy.h"
#include "downloader/http_headers.h"
#include "downloader/url_text.h"

#include <curl/curl.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quilvo {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Lower case wins over upper case, as with most tools that read these variables.
std::optional<std::string> env_pair(const char* lower, const char* upper) {
  if (auto v = getenv_text(lower)) return v;
  return getenv_text(upper);
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> build_http_client(const HttpClientOptions& options) {
  ensure_curl_initialised();
  HttpClientConfig cfg;
  cfg.connect_timeout_ms = options.connect_timeout ? 15000 : 0;
  cfg.stall_timeout = options.stall_timeout;
  cfg.trust = options.trust;
  cfg.local_address = options.local_address;
  cfg.bind_device = options.bind_device;

  if (const auto& proxy = options.proxy; proxy && proxy->enabled) {
    std::string address = proxy->scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
    const std::string scheme_lc = lower_ascii(proxy->scheme);
    if (scheme_lc != "http" && scheme_lc != "socks5")
      return Error{"proxy inválido: esquema no admitido: " + proxy->scheme};
    CURLU* u = curl_url();
    if (u == nullptr) return Error{"no se pudo crear el cliente HTTP: sin memoria"};
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return Error{std::string("proxy inválido: ") + curl_url_strerror(rc)};
    cfg.proxy_url = address;
    cfg.proxy_socks = scheme_lc == "socks5";
    if (proxy->username && proxy->password) {
      cfg.proxy_username = proxy->username;
      cfg.proxy_password = proxy->password;
    }
  } else {
    HttpClientConfig::EnvProxies env;
    env.http = env_pair("http_proxy", "HTTP_PROXY");
    env.https = env_pair("https_proxy", "HTTPS_PROXY");
    env.all = env_pair("all_proxy", "ALL_PROXY");
    env.no_proxy = env_pair("no_proxy", "NO_PROXY");
    cfg.env = std::move(env);
  }

  if (!EasyHandle(curl_easy_init())) return Error{"no se pudo crear el cliente HTTP: libcurl no se pudo iniciar"};
  return std::make_shared<const HttpClient>(std::move(cfg));
}

// Easy handles between two requests of one client. libcurl keeps the connections a handle's request
// left open inside that handle, so handing the handle on hands them on: the next request to the same
// host goes out on the open connection. A handle is used by one request at a time, never shared,
// so connections never meet libcurl's shared connection cache (not safe across threads in 7.88).
class KeptHandles {
 public:
  // The handle put back last (its connection the likeliest still open), else a new one; null when
  // libcurl cannot make one. Blocks only on the lock.
  EasyHandle take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // Takes back the handle of a request that has ended, its options reset so that it points at
  // nothing of that request; its connections stay open. A handle that cannot be kept goes.
  void put_back(EasyHandle handle) noexcept {
    curl_easy_reset(handle.get());
    std::lock_guard lk(mu_);
    try {
      idle_.push_back(std::move(handle));
    } catch (...) {
      // Without room to keep it, the handle closes its connections as it goes.
    }
  }

 private:
  // Guards idle_. Held only to move a handle in or out, never across a libcurl call; no other lock
  // is taken under it.
  std::mutex mu_;
  std::vector<EasyHandle> idle_;
};

std::shared_ptr<const HttpClient> HttpClient::keeping_connections() const {
  return std::make_shared<const HttpClient>(config_, std::make_shared<KeptHandles>());
}

std::size_t buffer_size_for_rate(std::uint64_t rate) noexcept {
  constexpr std::size_t kMin = 16 * 1024, kMax = 512 * 1024;
  if (rate == 0) return kMax;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 5, kMin, kMax));
}

const std::string* HttpResponseHead::find(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return &v;
  return nullptr;
}

std::optional<std::string> HttpResponseHead::readable(std::string_view name) const {
  const std::string* v = find(name);
  if (v == nullptr) return std::nullopt;
  for (unsigned char c : *v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  return *v;
}

namespace {

// One request's state, shared with libcurl's callbacks.
struct Exchange : TransferWatch {
  Exchange(const HttpRequest& r, std::chrono::milliseconds stall_timeout)
      : TransferWatch(r.stop, stall_timeout), req(&r) {}

  const HttpRequest* req;
  CURL* curl = nullptr;
  HttpResponseHead head;
  bool in_block = false;
  bool head_delivered = false;
  bool rejected = false;
  bool chunk_stopped = false;

  static bool is_followed_redirect(const HttpResponseHead& h) {
    return h.status >= 300 && h.status < 400 && h.status != 304 && h.find("Location") != nullptr;
  }

  bool deliver_head() {
    head_delivered = true;
    char* ip = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr) head.local_ip = ip;
    if (req->on_head && !req->on_head(head)) {
      rejected = true;
      return false;
    }
    return true;
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    return ex->guard(size_t{0}, [&] { return ex->header_line(std::string_view(buf, size * n)); });
  }

  static size_t on_write(char* buf, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    return ex->guard(size_t{CURL_WRITEFUNC_ERROR}, [&] { return ex->body_chunk(buf, size * n); });
  }

  // One line of a head (libcurl hands every head over, redirects' included); what libcurl is told.
  size_t header_line(std::string_view line) {
    const size_t len = line.size();
    idle.restart();
    if (head_delivered) return len;  // trailers
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      head = HttpResponseHead{};
      in_block = true;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos)
        head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      if (in_block && head.status >= 200 && !is_followed_redirect(head)) {
        const bool keep = deliver_head();
        idle.restart();
        if (!keep) return 0;
      }
      in_block = false;
      return len;
    }
    auto colon = line.find(':');
    if (in_block && colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(trim_ascii(line.substr(colon + 1)));
      head.headers.emplace_back(std::move(name), std::move(value));
    }
    return len;
  }

  size_t body_chunk(char* buf, size_t len) {
    if (!head_delivered && !deliver_head()) return CURL_WRITEFUNC_ERROR;
    const bool more = !req->on_chunk || req->on_chunk(buf, len);
    idle.restart();
    if (!more) {
      chunk_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  static curl_socket_t on_sockopt_bind_device(void* ud, curl_socket_t fd, curlsocktype) {
    const auto* dev = static_cast<const std::string*>(ud);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev->c_str(), static_cast<socklen_t>(dev->size())) != 0)
      return CURL_SOCKOPT_ERROR;
    return CURL_SOCKOPT_OK;
  }
};

// The easy handle of one request: one of the client's kept handles, given back when the request
// ends, or a handle of the request's own, cleaned up then.
class HandleLease {
 public:
  explicit HandleLease(KeptHandles* kept) : kept_(kept), handle_(kept ? kept->take() : EasyHandle(curl_easy_init())) {}
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() {
    if (kept_ != nullptr && handle_) kept_->put_back(std::move(handle_));
  }
  CURL* get() const noexcept { return handle_.get(); }

 private:
  KeptHandles* kept_;
  EasyHandle handle_;
};

void apply_proxy(CURL* c, const HttpClientConfig& cfg, const std::string& url) {
  if (cfg.proxy_url) {
    curl_easy_setopt(c, CURLOPT_PROXY, cfg.proxy_url->c_str());
    if (cfg.proxy_socks) curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
    if (cfg.proxy_username && cfg.proxy_password) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, cfg.proxy_username->c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, cfg.proxy_password->c_str());
    }
    // Our proxy has no bypass list: without this the environment's NO_PROXY would still apply.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    return;
  }
  const std::optional<std::string>* chosen = nullptr;
  if (cfg.env) {
    const bool https = url.size() >= 8 && iequals_ascii(std::string_view(url).substr(0, 8), "https://");
    const auto& specific = https ? cfg.env->https : cfg.env->http;
    if (specific) chosen = &specific;
    else if (cfg.env->all) chosen = &cfg.env->all;
  }
  if (chosen != nullptr) {
    curl_easy_setopt(c, CURLOPT_PROXY, (*chosen)->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, cfg.env->no_proxy ? cfg.env->no_proxy->c_str() : "");
  } else {
    // An empty proxy also turns libcurl's own lookup of the variables off: we read them ourselves.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
}

}  // namespace

HttpResult perform_get(const HttpClient& client, const HttpRequest& request) {
  ensure_curl_initialised();
  const HttpClientConfig& cfg = client.config();
  // An address that cannot be sent is refused in libcurl's words, as every other bad address is.
  const Result<std::string> target = request_url(request.url);
  if (!target.ok()) return {HttpResult::Kind::NoResponse, curl_easy_strerror(CURLE_URL_MALFORMAT)};

  // Everything the handle points at comes before it, so the handle is reset or goes first, also on
  // a throw.
  Exchange ex(request, cfg.stall_timeout);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string range;
  std::string interface_opt;
  const HandleLease handle(client.kept_handles());
  if (handle.get() == nullptr) return {HttpResult::Kind::NoResponse, "libcurl no se pudo iniciar"};
  CURL* const c = handle.get();
  ex.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, target->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
  if (cfg.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);
  if (request.range) {
    range = *request.range;
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }
  set_trusted_roots(c, cfg.trust.ca_file);
  apply_proxy(c, cfg, request.url);
  if (cfg.local_address) {
    interface_opt = "host!" + *cfg.local_address;
    curl_easy_setopt(c, CURLOPT_INTERFACE, interface_opt.c_str());
  }
  if (cfg.bind_device) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &Exchange::on_sockopt_bind_device);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &*cfg.bind_device);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  ex.attach(c);

  const CURLcode rc = curl_easy_perform(c);
  ex.rethrow();
  HttpResult result;
  if (ex.rejected) {
    result.kind = HttpResult::Kind::HeadRejected;
  } else if (ex.chunk_stopped) {
    result.kind = HttpResult::Kind::ChunkStopped;
  } else if (ex.stopped) {
    result.kind = HttpResult::Kind::Stopped;
  } else if (ex.stalled) {
    result.kind = ex.head_delivered ? HttpResult::Kind::BodyError : HttpResult::Kind::NoResponse;
    result.error = ex.idle.text();
  } else if (rc == CURLE_OK) {
    if (!ex.head_delivered) {
      ex.deliver_head();
      if (ex.rejected) result.kind = HttpResult::Kind::HeadRejected;
    }
  } else {
    result.kind = ex.head_delivered ? HttpResult::Kind::BodyError : HttpResult::Kind::NoResponse;
    result.error = ex.failure_text(rc, errbuf);
  }
  return result;
}

}  // namespace quilvo
