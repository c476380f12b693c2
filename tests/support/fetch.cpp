/*
 * Performs one blocking libcurl request and gathers what came back into a FetchResult. While
 * curl_easy_perform runs, libcurl calls the two callbacks, which fill the body and headers of that
 * same result object. A transfer that fails does not throw: its code and error text are returned
 * beside whatever had arrived by then. Only failing to create the handle raises an exception.
 */
#include "support/fetch.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace quilvo::testing {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Besides the blank after the colon, this removes the CR LF that libcurl leaves at the end of a
// header line.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// libcurl compares the returned count with the bytes it handed over and aborts the transfer when
// they differ, so the full size is returned.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<FetchResult*>(user)->body.append(data, size * count);
  return size * count;
}

// libcurl hands over one complete header line per call, without a terminating zero, hence the view
// with an explicit length. The blank line that ends the headers has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<FetchResult*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    result->headers.clear();  // a new response (redirect, 100, proxy's CONNECT reply) starts over
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    result->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

}  // namespace

std::optional<std::string> FetchResult::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    // No early exit: a later match overwrites an earlier one, which is how the last repeated
    // header wins.
    if (iequals(key, name)) found = value;
  }
  return found;
}

FetchResult fetch(const std::string& url, const FetchOptions& options) {
  static std::once_flag init;
  // Global initialisation has to happen before the first handle and not concurrently, so parallel
  // first calls wait here for one another.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  CURL* h = curl.get();
  FetchResult result;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  // libcurl keeps the pointer to this list without copying it, so the list must live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // Both options go together; with a zero time neither is set and curl's own default, no speed
  // check, applies.
  if (options.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  // HEAD needs NOBODY: CUSTOMREQUEST changes only the word sent, and curl would then wait for a
  // body that never comes.
  if (options.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (!options.method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  // Tests reach only their own peers: a proxy from the environment must never interfere.
  curl_easy_setopt(h, CURLOPT_PROXY, options.proxy.c_str());
  if (options.proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!options.proxy_userpwd.empty()) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, options.proxy_userpwd.c_str());
  if (options.proxy_tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl require that the certificate names the host in the URL.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  result.code = curl_easy_perform(h);
  result.error = error;
  // Read after failures too: without any response the status stays 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &result.redirects);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &result.seconds);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the curl handle, so it is copied before the handle is cleaned up on
  // return.
  if (effective != nullptr) result.effective_url = effective;
  return result;
}

}  // namespace quilvo::testing
