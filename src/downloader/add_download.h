#pragma once
// Turning a request into a registered download, and starting new runs of existing ones.
#include <memory>
#include <string>
#include <vector>

#include "downloader/download_manager.h"

namespace quilvo {

Result<std::string> add_download(DownloadManager& manager, const NewDownloadMeta& request);
Result<Unit> resume_task(DownloadManager& manager, const std::string& id);
// A client built with the proxy setting of this moment.
Result<std::shared_ptr<const HttpClient>> client_for_current_proxy(DownloadManager& manager);
// The interface names a new download is fixed to: the request's, else the global setting's.
std::vector<std::string> resolve_interfaces(DownloadManager& manager, const std::vector<std::string>& names);
// Starts a run of the task on its own thread; `previous` is the run it must wait for first.
void spawn_job(DownloadManager& manager, const std::shared_ptr<DownloadTask>& task,
               std::shared_ptr<JobHandle> previous);

}  // namespace quilvo
