#pragma once
// The commands that control one registered download, or clear the finished ones: pause, resume,
// cancel, moving a stopped download to other interfaces, removal. Each runs on a command's own
// thread and may block (the cancel wait, a part merge, file removal); none runs on the UI thread.
// Failures are the Spanish texts the page shows unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "downloader/download_manager.h"
#include "downloader/result.h"

namespace quilvo {

Result<Unit> pause_download(DownloadManager& manager, const std::string& id);
Result<Unit> resume_download(DownloadManager& manager, const std::string& id);
Result<Unit> cancel_download(DownloadManager& manager, const std::string& id);
Result<Unit> set_download_interfaces(DownloadManager& manager, const std::string& id,
                                     const std::vector<std::string>& interfaces);
Result<Unit> remove_download(DownloadManager& manager, const std::string& id);
// How many downloads were removed.
std::uint64_t clear_finished(DownloadManager& manager);

}  // namespace quilvo
