#pragma once
// What the HTTP(S) and FTP transfers share about a libcurl easy handle: its owning type, and the
// watch its callbacks keep over a transfer: a stop, a silent connection, an exception.
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "downloader/body_sink.h"

namespace quilvo {

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// An easy handle, cleaned up when it goes. Whatever the handle was given to point at (its error
// buffer, its callbacks' data) must outlive it: declare those first.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// Points `handle`'s verification of TLS peers at `ca_file` when one is named (the tests' authorities),
// else at the system's roots. Those are looked up in libcurl's folder of certificates named by their
// hashes when it was built with one (Debian's /etc/ssl/certs, kept by update-ca-certificates beside the
// bundle, from the same certificates): a handle then reads only the few a chain needs, where the bundle
// file is parsed whole by every handle (about 1 MiB and 70 ms of CPU each, for every segment and probe
// of every HTTPS download). Verification itself is never turned off.
void set_trusted_roots(CURL* handle, const std::string& ca_file);

// The stop and the idle clock of one transfer, looked at from libcurl's progress callback, which
// runs about once a second even while the server sends nothing: a stop never waits for a silent
// peer, and a connection that delivers nothing for the stall time-out fails instead of hanging.
// Used on the transfer's thread only.
struct TransferWatch {
  TransferWatch(std::stop_token stop_token, std::chrono::milliseconds stall_timeout)
      : stop(std::move(stop_token)), idle(stall_timeout) {}

  std::stop_token stop;
  StallClock idle;       // the transport restarts it whenever bytes arrive
  bool stopped = false;  // the callback ended the transfer for a stop
  bool stalled = false;  // the callback ended the transfer for the server's silence
  // EMFILE or ENFILE when the last socket libcurl asked for could not be had for want of
  // descriptors, else 0. libcurl words that failure as "Couldn't connect to server" and keeps no
  // errno for it (CURLINFO_OS_ERRNO stays 0), which would blame a server that was never asked.
  int out_of_descriptors = 0;

  // Hands `handle`'s progress callback and its socket opening to this watch, which must outlive the
  // handle's transfers.
  void attach(CURL* handle);

  // The words for a transfer libcurl ended with `rc`: the system's when the process ran out of
  // descriptors for its socket ("Too many open files (os error 24)"), else libcurl's error buffer,
  // else libcurl's text for `rc`.
  std::string failure_text(CURLcode rc, const char* errbuf) const;

  // libcurl is C: no exception may cross it. A callback runs its body through guard(), which keeps
  // what it throws and hands libcurl `on_throw` instead (the answer that ends the transfer, where
  // the callback has one); the transport calls rethrow() once libcurl has returned.
  template <typename R, typename Body>
  R guard(R on_throw, Body&& body) noexcept {
    try {
      return std::forward<Body>(body)();
    } catch (...) {
      if (!thrown_) thrown_ = std::current_exception();
      return on_throw;
    }
  }
  void rethrow() {
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  static int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t on_open_socket(void* ud, curlsocktype purpose, curl_sockaddr* address);

  std::exception_ptr thrown_;
};

}  // namespace quilvo
