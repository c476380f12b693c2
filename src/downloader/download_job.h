#pragma once
#include <memory>

#include "downloader/download_manager.h"
#include "downloader/http_transfer.h"

namespace quilvo {

// Drives one run of one download from start to end, on the calling thread.
void run_download_job(const std::shared_ptr<DownloadTask>& task, const JobHandle& self);

// The HTTP(S) transfer over the download's own client.
TransferOutcome http_download_task(const std::shared_ptr<const HttpClient>& client, const TransferContext& ctx,
                                   std::uint64_t segments, std::uint64_t connections);

// The clients of a run bound to chosen interfaces: one per usable name, in the list's order.
std::vector<ClientPair> build_interface_clients(DownloadManager& manager, const std::vector<std::string>& names);

}  // namespace quilvo
