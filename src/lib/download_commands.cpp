#include "lib/download_commands.h"

namespace quilvo {

namespace {
const Error kNotYet{"no disponible todavía"};
}  // namespace

Result<Unit> pause_download(DownloadManager&, const std::string&) { return kNotYet; }
Result<Unit> resume_download(DownloadManager&, const std::string&) { return kNotYet; }
Result<Unit> cancel_download(DownloadManager&, const std::string&) { return kNotYet; }
Result<Unit> set_download_interfaces(DownloadManager&, const std::string&, const std::vector<std::string>&) {
  return kNotYet;
}
Result<Unit> remove_download(DownloadManager&, const std::string&) { return kNotYet; }
std::uint64_t clear_finished(DownloadManager&) { return 0; }

}  // namespace quilvo
