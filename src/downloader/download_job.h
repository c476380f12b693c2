#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/download_manager.h"
#include "downloader/http_transfer.h"

namespace quilvo {

// Drives one run of one download from start to end on the calling thread, the run's own. A run
// aborted before it has set "running" returns without touching anything. Never throws: whatever is
// thrown inside a run ends it failed with "la descarga se interrumpió: {}" (the exception's words,
// or "error desconocido"), and its closing steps are taken all the same.
void run_download_job(const std::shared_ptr<DownloadTask>& task, const JobHandle& self) noexcept;

// Ends a run that never started (no thread could be had for it): the download fails with
// "la descarga se interrumpió: {}" (`why` in place of the braces) and the closing steps of a run
// (records, last event, history, release of the destination) are taken on the calling thread.
void fail_unstarted_run(const std::shared_ptr<DownloadTask>& task, const std::string& why);

// The failure text of a file whose digest is not the expected one; `got` is none when the digest
// could not be computed.
std::string digest_mismatch_text(const std::optional<std::string>& got, std::string_view expected);

// The HTTP(S) transfer over the download's own client, made to keep its connections for the run.
TransferOutcome http_download_task(const std::shared_ptr<const HttpClient>& client, const TransferContext& ctx,
                                   std::uint64_t segments, std::uint64_t connections);

// The clients of a run bound to chosen interfaces: one per usable name, in the list's order.
std::vector<ClientPair> build_interface_clients(DownloadManager& manager, const std::vector<std::string>& names);

}  // namespace quilvo
