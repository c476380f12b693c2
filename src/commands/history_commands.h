#pragma once
// The commands on the history: its copy for the page, removing an entry, and a new download from an
// entry's recorded request. Failures are the Spanish texts the page shows unchanged.
#include <string>
#include <vector>

#include "downloader/download_manager.h"
#include "downloader/result.h"
#include "persistence/history_list.h"

namespace quilvo {

// Newest `created_at` first; equal times keep their order.
std::vector<HistoryEntry> get_history(const HistoryList& history);
Result<Unit> remove_history(HistoryList& history, const std::string& id);
// The new download's id.
Result<std::string> redownload(DownloadManager& manager, const HistoryList& history, const std::string& id);

}  // namespace quilvo
