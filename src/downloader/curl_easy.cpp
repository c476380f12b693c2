/*
 * Gives a libcurl easy handle its certificate roots and the callbacks that watch its transfer.
 * attach() registers the watch as their data, so on_progress() can end the transfer and flag why.
 * on_open_socket() records running out of descriptors, which failure_text() puts ahead of
 * libcurl's own wording.
 */
#include "downloader/curl_easy.h"

#include <sys/socket.h>

#include <cerrno>

#include "downloader/file_ops.h"

namespace quilvo {

void set_trusted_roots(CURL* handle, const std::string& ca_file) {
  if (!ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    return;
  }
  static const bool roots_folder = curl_version_info(CURLVERSION_NOW)->capath != nullptr;
  // Without a bundle libcurl keeps its folder alone; without a folder the bundle stays.
  if (roots_folder) curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
}

void TransferWatch::attach(CURL* handle) {
  // libcurl leaves progress callbacks off by default; without this on_progress() would never run.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TransferWatch::on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &TransferWatch::on_open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
}

std::string TransferWatch::failure_text(CURLcode rc, const char* errbuf) const {
  if (rc != CURLE_OK && out_of_descriptors != 0) return errno_text(out_of_descriptors);
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// The socket libcurl would open itself, with the reason kept when there is no descriptor for it.
curl_socket_t TransferWatch::on_open_socket(void* ud, curlsocktype, curl_sockaddr* address) {
  auto* w = static_cast<TransferWatch*>(ud);
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  // Copied at once, before a later call can overwrite errno.
  const int err = errno;
  w->out_of_descriptors = fd == CURL_SOCKET_BAD && (err == EMFILE || err == ENFILE) ? err : 0;
  return fd;
}

int TransferWatch::on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<TransferWatch*>(ud);
  // The stop is tested first, so a transfer both stopped and silent counts as stopped. A nonzero
  // return makes libcurl abort.
  if (w->stop.stop_requested()) {
    w->stopped = true;
    return 1;
  }
  if (w->idle.stalled()) {
    w->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace quilvo
