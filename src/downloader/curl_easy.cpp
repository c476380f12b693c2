#include "downloader/curl_easy.h"

namespace quilvo {

void TransferWatch::attach(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TransferWatch::on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
}

int TransferWatch::on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<TransferWatch*>(ud);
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
