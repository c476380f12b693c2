#include "persistence/task_records.h"

#include <string>

#include "downloader/file_ops.h"

namespace quilvo {

std::filesystem::path task_state_path(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / (std::string(id) + ".json");
}

std::filesystem::path sidecar_path(const std::filesystem::path& dest_path) {
  // Joining keeps an absolute text as it is and nests a relative one under the folder once more.
  return dest_path.parent_path() / (dest_path.native() + ".quilvo.json");
}

SavedFiles saved_files_for(DownloadState state, bool digest_stored) noexcept {
  switch (state) {
    case DownloadState::Queued:
    case DownloadState::Running:
    case DownloadState::Paused: return SavedFiles::PausedInBoth;
    case DownloadState::Completed: return SavedFiles::KeepSidecarOnly;
    case DownloadState::Failed:
      // A digest means the transfer finished and the file is whole but wrong: nothing left to resume.
      return digest_stored ? SavedFiles::KeepSidecarOnly : SavedFiles::PausedInBoth;
    case DownloadState::Cancelled: return SavedFiles::None;
  }
  return SavedFiles::PausedInBoth;
}

void save_persisted(const std::filesystem::path& target, const PersistedDownload& record,
                    FolderAccess folders) noexcept {
  // What is there may be a record the start could not read: it is kept aside, never written over.
  if (auto text = write_persisted_json(record))
    replace_record_file<PersistedDownload>(target, *text, folders, kMaxRecordFileBytes, persisted_download_from_text);
}

void save_task_state(const DownloadFiles& files, DownloadState state, const PersistedDownload& record) noexcept {
  switch (saved_files_for(state, record.sha256.has_value())) {
    case SavedFiles::PausedInBoth: {
      try {
        const PersistedDownload paused = paused_record(record);
        save_persisted(files.task_state, paused, FolderAccess::OwnerOnly);
        save_persisted(files.sidecar, paused);
      } catch (...) {
      }
      return;
    }
    case SavedFiles::KeepSidecarOnly: remove_quietly(files.task_state, Confine::LastOnly); return;
    case SavedFiles::None: remove_state_files(files); return;
  }
}

void save_sidecar(const DownloadFiles& files, const PersistedDownload& record) noexcept {
  save_persisted(files.sidecar, record);
}

void remove_state_files(const DownloadFiles& files) noexcept {
  remove_quietly(files.task_state, Confine::LastOnly);
  remove_quietly(files.sidecar);
}

void remove_state_files(const DownloadFiles& files, const DeletableFiles& may) noexcept {
  if (may.task_state) remove_quietly(files.task_state, Confine::LastOnly);
  if (may.sidecar) remove_quietly(files.sidecar);
}

}  // namespace quilvo
