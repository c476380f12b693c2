#pragma once
// Finding saved records at start: the task state files of the data folder, and the sidecar records of
// completed downloads under the Downloads folder. Both are synchronous and take no locks:
// whatever cannot be listed, read or parsed is skipped without a trace, and nothing is written, moved
// or deleted. Record files are never read through a link in their last component, and files
// over kMaxRecordFileBytes are not read.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "persistence/persisted_download.h"

namespace quilvo {

// Folders deeper than this below the Downloads folder are not listed.
inline constexpr std::size_t kMaxSidecarDepth = 64;

// Both take a record only when its id has the form the program gives ids (is_uuid_v4): the program
// builds paths from ids, and an id of any other form could name another file of the data folder.

// The records of the task state files directly in `data_dir`, in listing order: entries named
// "<stem>.json" (not a bare ".json"; not "settings.json" or "history.json"; not a link) that read as one
// record whose id equals the stem. The restore builds a download's paths from its id, so an id that
// does not name its own file is not taken. The state is not looked at.
std::vector<PersistedDownload> load_task_state_files(const std::filesystem::path& data_dir);

// The records that say exactly "completed", or "failed" with a false digest verdict (the two ends that
// leave no task state file), in files named "*.quilvo.json" anywhere under `root`, depth
// first: a folder's files in listing order, then its sub-folders, the last listed first. Links are
// followed only where they resolve inside `root`; each real folder is listed once, so link loops end;
// folders more than kMaxSidecarDepth below the root are not listed. A record may have come with an
// extracted archive, so it is taken only when it is its own sidecar: its filename is a plain name and
// the last component of dest_path, sidecar_path(dest_path) is the file it was read from, that file and
// dest_path's folder resolve strictly inside `root`, and dest_path is no link and nothing but a regular
// file (it may be missing). The walk deletes nothing: a name alone does not tell a leftover of the
// program's from a file of the user's (the restore and the import delete the temporary files beside
// the sidecars of the downloads they register).
std::vector<PersistedDownload> find_completed_sidecars(const std::filesystem::path& root);

}  // namespace quilvo
