#pragma once
// A download's two saved records. The task state file ("<id>.json" in the data folder) exists while the
// download can still be resumed and always says "paused"; the sidecar record (the destination path with
// ".quilvo.json" appended) lies beside the downloaded file and outlives the download's completion.
//
// These functions work on a plain record that the caller builds from the live download (under the
// download's locks, released before the call); they take no lock of their own besides the atomic
// write's, never throw and report nothing: a file that cannot be written or deleted changes nothing else.
#include <filesystem>
#include <string_view>

#include "downloader/download_state.h"
#include "downloader/owned_files.h"
#include "persistence/json_file.h"
#include "persistence/persisted_download.h"

namespace quilvo {

// "<id>.json" in the data folder.
std::filesystem::path task_state_path(const std::filesystem::path& data_dir, std::string_view id);

// The destination path's text with ".quilvo.json" appended, taken as the last component of the
// destination's folder: beside the file for an absolute path; a relative path names its folder twice
// ("Downloads/a.zip" gives "Downloads/Downloads/a.zip.quilvo.json"). Pure; no file-system access.
std::filesystem::path sidecar_path(const std::filesystem::path& dest_path);

// A download's two record files; files_of (task_snapshot.h) gives a live download's.
struct DownloadFiles {
  std::filesystem::path task_state;
  std::filesystem::path sidecar;
};

// What a download's files become at the end of a run, after an interface change and at exit, decided by
// the state read once (and, for a failed download, whether a digest is stored).
enum class SavedFiles {
  PausedInBoth,     // queued, running, paused, failed without a digest: both files say "paused"
  KeepSidecarOnly,  // completed, or failed its digest check: the task state file goes, the sidecar stays
  None,             // cancelled: both files go
};
SavedFiles saved_files_for(DownloadState state, bool digest_stored) noexcept;

// Renders the record as pretty JSON and writes it with the atomic write (parent folders created). A
// file at `target` that does not read as a record is set aside first, never written over
// (replace_record_file).
void save_persisted(const std::filesystem::path& target, const PersistedDownload& record,
                    FolderAccess folders = FolderAccess::Default) noexcept;

// Applies saved_files_for(state, record.sha256 is set) to the download's files; `record` is its current
// record. For PausedInBoth the paused form goes first to the task state file (the data folder is created
// for its owner only), then to the sidecar whether or not the first write worked.
void save_task_state(const DownloadFiles& files, DownloadState state, const PersistedDownload& record) noexcept;

// The current record to the sidecar: after a transfer finished with the announced size, after a rehash.
void save_sidecar(const DownloadFiles& files, const PersistedDownload& record) noexcept;

// Deletes both files; a missing one is no error.
void remove_state_files(const DownloadFiles& files) noexcept;
// Deletes those of the two files that `may` allows (owned_files.h); a missing one is no error.
void remove_state_files(const DownloadFiles& files, const DeletableFiles& may) noexcept;

}  // namespace quilvo
