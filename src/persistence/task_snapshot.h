#pragma once
// A live download's saved record and history entry, copied from the task at one moment.
#include <optional>
#include <string>

#include "downloader/download_info.h"
#include "downloader/download_manager.h"
#include "persistence/history_entry.h"
#include "persistence/persisted_download.h"
#include "persistence/task_records.h"

namespace quilvo {

struct TaskSnapshot {
  DownloadState state = DownloadState::Queued;
  // The live record: the state's name, the completion time and the digest as they stand.
  PersistedDownload record;
  std::optional<std::string> error;
};

// The saved record's shape of the download's one snapshot (DownloadTask::snapshot: its progress lock
// and then its own lock held together), so a record never pairs a state with counters or a digest of
// another moment. Takes no other lock and does no file work; throws only std::bad_alloc.
TaskSnapshot snapshot_task(const DownloadTask& task);
// The same of a snapshot already taken. Pure.
TaskSnapshot snapshot_of(const DownloadInfo& info);

// The history's picture of a snapshot: the record's fields and the error text.
HistoryEntry history_entry_of(TaskSnapshot snapshot);

// The download's task state file (its record_path) and the sidecar of its destination.
DownloadFiles files_of(const DownloadTask& task);

}  // namespace quilvo
