#pragma once
// Bringing saved downloads back at start: the task state files become paused downloads, which the
// start-up's auto-resume (startup/auto_resume.h) may then start again; the completed sidecar records
// under the Downloads folder become finished downloads again. Nothing here writes a file, sends an
// event or touches the history; the only file deleted is the temporary file an interrupted write of a
// registered download's sidecar left ("<destination>.quilvo.json.tmp", a regular file, through
// remove_leftover_temporary). Of a restored and an imported download with one id, the restored one is
// kept (register_tasks) and a line on standard error names the imported record left out:
// "Quilvo Download Manager: se omitió el registro {sidecar}: su id {id} es de una descarga propia".
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/download_manager.h"
#include "persistence/persisted_download.h"

namespace quilvo {

class HistoryList;

// The bytes a saved download already has on disk, one count per segment: the sizes of its part
// files when any holds a byte; else, for fewer than two segments or a record holding one count (a
// run as one stream), the destination file's size as the one count when it holds any; else the
// record's own counts when it has one per segment; else zeros. Missing or unreadable files count 0.
// Blocks on file size queries.
std::vector<std::uint64_t> bytes_on_disk(const PersistedDownload& record);

// The paused download of one task state file's record, with `client` as its HTTP client; registers
// nothing. Its connections, interfaces and limiter follow the settings of this moment; its counters
// come from bytes_on_disk. Whatever state the record names, the download is paused, with no error,
// completion time or digest. Blocks on file size queries only.
std::shared_ptr<DownloadTask> rebuild_download(DownloadManager& manager, const PersistedDownload& record,
                                               std::shared_ptr<const HttpClient> client);

// Rebuilds the download of every task state file of the data folder and registers them all at once
// (register_tasks); gives how many. Records load_task_state_files leaves out never get here. `found`
// is what it gave already at this start (RecordsFound); none: the folder is read here. When no HTTP
// client can be built at all nothing is registered: the files stay for the next start. With `history`
// given, the entries of the downloads registered are then brought in line with their records where a
// crash left them behind (HistoryList::catch_up).
std::size_t restore_saved_downloads(DownloadManager& manager,
                                    std::optional<std::vector<PersistedDownload>> found = std::nullopt,
                                    HistoryList* history = nullptr);

// The finished download of one completed sidecar record: completed, or failed with the digest
// mismatch text when its verdict is false; the global limiter, 0 connections, `client` as its client;
// marked imported (DownloadTask::imported).
std::shared_ptr<DownloadTask> imported_download(DownloadManager& manager, const PersistedDownload& record,
                                                std::shared_ptr<const HttpClient> client);

// Registers, in one batch, the downloads of the completed sidecar records found under the Downloads
// folder (find_completed_sidecars, which takes only ids of the program's form) whose destination
// lies inside the Downloads folder by its components, with no ".." among them; gives how many. `found`
// is what find_completed_sidecars gave already at this start (RecordsFound); none: the folder is
// walked here. The destination files are not looked at. Nothing is registered when no HTTP client
// can be built. `history`: as for restore_saved_downloads.
std::size_t import_completed_sidecars(DownloadManager& manager,
                                      std::optional<std::vector<PersistedDownload>> found = std::nullopt,
                                      HistoryList* history = nullptr);

}  // namespace quilvo
