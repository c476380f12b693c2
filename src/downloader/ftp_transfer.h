#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "downloader/body_sink.h"
#include "downloader/download_state.h"
#include "downloader/speed_limiter.h"
#include "downloader/transfer_progress.h"

namespace quilvo {

struct TlsTrust;

// Fetches an FTP or explicit-FTPS address into dest_path on the calling thread, resuming from the
// bytes on disk less 1 MiB (REST only then). Passive mode only, never through a proxy; FTPS verifies
// the server against `trust`. Every byte the server sends is kept, whatever its SIZE said: `total`
// holds that answer for the caller's size check. An address pasted raw (spaces, text that is not
// ASCII) is encoded as a browser would; one holding a NUL, or a control byte in its path, fails
// with "URL FTP inválida: {}" before any connection. A stop is honoured at any moment, also while
// the server is silent; a connection that receives nothing for `stall_timeout` fails as broken (a
// limiter wait does not count). Writes only `total`, `seg_progress` and `received` of the progress.
TransferOutcome download_ftp(const std::string& url, const std::filesystem::path& dest_path, std::stop_token stop,
                             TransferProgress& progress, SpeedLimiter& limiter, const TlsTrust& trust,
                             std::chrono::milliseconds stall_timeout = kDefaultStallTimeout);

}  // namespace quilvo
