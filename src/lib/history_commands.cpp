#include "lib/history_commands.h"

namespace quilvo {

namespace {
const Error kNotYet{"no disponible todavía"};
}  // namespace

std::vector<HistoryEntry> get_history(const HistoryList&) { return {}; }
Result<Unit> remove_history(HistoryList&, const std::string&) { return kNotYet; }
Result<std::string> redownload(DownloadManager&, const HistoryList&, const std::string&) { return kNotYet; }

}  // namespace quilvo
