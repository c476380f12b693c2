#pragma once
// The commands on the program's state as a whole: the snapshot the page draws itself from, the
// machine's interfaces, the proxy and the settings. Each runs on a command's own thread.
#include <mutex>
#include <optional>
#include <string>

#include "downloader/download_manager.h"
#include "downloader/records.h"
#include "downloader/result.h"

namespace quilvo {

// The StateSnapshot as compact JSON: {"downloads":[DownloadInfo...],"proxy":ProxyConfig or null,
// "settings":AppSettings,"default_dir":text}. Downloads newest `created_at` first, equal times the
// latest registered first, each written exactly as a "download-updated" payload. The table is read
// once (a download being added is in it whole or not at all) and then each download's own locks are
// taken one at a time, so a snapshot never holds up an addition, a removal or the exit save. Never
// fails.
std::string get_state(DownloadManager& manager);

// The settings as set_settings stores them: `max_connections` 0 raised to 1 and above 16 cut to 16;
// `max_auto_resume` above 16 cut to 16; `interface` trimmed of Unicode white space, none when
// nothing is left; `max_speed_kbps` as given.
AppSettings clamped_settings(AppSettings settings);

// Stores the clamped settings, sets the global limiter's rate from them (every download without a
// limit of its own follows from its next chunk on) and writes "settings.json" in the data folder
// (pretty JSON, the data folder created 0700 when missing). `file_lock` is held from the store to
// the end of the write, so the file always ends with the settings in force. A failed write is not
// reported. Blocks on the write.
void set_settings(DownloadManager& manager, std::mutex& file_lock, const AppSettings& settings);

// Replaces the program-wide proxy (none turns it off). An enabled configuration needs the scheme
// "http" or "socks5" exactly, a host that is not blank and a port other than 0, else it fails with
// "configuración de proxy inválida" and the previous setting stays. A disabled one is stored as sent.
Result<Unit> set_proxy(DownloadManager& manager, std::optional<ProxyConfig> config);

}  // namespace quilvo
