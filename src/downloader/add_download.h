#pragma once
// Turning a request into a registered download, and starting new runs of existing ones.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloader/download_manager.h"

namespace quilvo {

// Registers a download and starts its first run; gives its id. Fails, with nothing registered,
// with "la URL está vacía", "la URL es demasiado larga", "demasiadas interfaces: como máximo 1024",
// the client's text ("proxy inválido: {}", "no se pudo crear el cliente HTTP: {}"), "no se pudo crear
// la carpeta: {}", or the persistence's refusal of a record the next start could not read back
// (TaskPersistence::refusal; its folder is then given back); with "no se pudo crear la carpeta de
// descarga: {}" the folder's name stays reserved. A run that cannot be started (no thread to be had) does not
// fail the addition: the download is registered and ends failed. Blocks on disk steps only.
Result<std::string> add_download(DownloadManager& manager, const NewDownloadMeta& request);
// Starts a new run of a download that is neither running nor completed ("descarga no encontrada",
// "la descarga ya está completada"); a running one is left as it is. The new run first waits for
// the previous run to end, closing steps included. Never blocks on a run, except to let a previous
// run finish its closing steps when no thread can be had for the new one (which then ends failed).
// Takes the download's operation lock, so it waits for a cancel or part merge of the same download;
// a download removed meanwhile is "descarga no encontrada".
Result<Unit> resume_task(DownloadManager& manager, const std::string& id);
// A client built with the proxy setting of this moment.
Result<std::shared_ptr<const HttpClient>> client_for_current_proxy(DownloadManager& manager);
// The connections a download uses at once: `wanted` (its own count, else the global setting) with
// 0 taken as 1, at most 16 and at most its segments.
std::uint64_t connection_count(std::uint64_t wanted, std::uint64_t segments) noexcept;
// The limiter of a download: one of its own when its setup has a speed limit of its own, else the
// manager's global one.
std::shared_ptr<SpeedLimiter> limiter_for(DownloadManager& manager, const DownloadSetup& setup);
// Interface names trimmed, blanks dropped, repeats dropped (the first one stays in its place).
std::vector<std::string> clean_interface_names(const std::vector<std::string>& requested);
// The interface names a new download is fixed to: the request's (cleaned), else the global setting's.
std::vector<std::string> resolve_interfaces(DownloadManager& manager, const std::vector<std::string>& names);

}  // namespace quilvo
