#include "persistence/file_persistence.h"

#include <mutex>

#include "downloader/owned_files.h"
#include "persistence/spread.h"
#include "persistence/task_records.h"
#include "persistence/task_snapshot.h"

namespace quilvo {

FilePersistence::FilePersistence(const std::filesystem::path& data_dir, LoadedHistory history)
    : history_(data_dir, std::move(history.entries), history.file) {}

namespace {

// The state a download's records keep of a snapshot. A completed download whose digest is still being
// taken has no completion time yet, and its sidecar still says "paused": kept as a running one, its task
// state file stays, so a stop before its run's closing steps finds it again at the next start.
DownloadState kept_state(const TaskSnapshot& snap) {
  if (snap.state == DownloadState::Completed && !snap.record.completed_at) return DownloadState::Running;
  return snap.state;
}

void save_snapshot_records(const DownloadTask& task, const TaskSnapshot& snap,
                           const std::function<bool()>& destination_shared) {
  const DownloadFiles files = files_of(task);
  const DownloadState kept = kept_state(snap);
  if (saved_files_for(kept, snap.record.sha256.has_value()) == SavedFiles::None) {
    remove_state_files(files, deletable_files(task, destination_shared()));
  } else if (!task.imported) {
    save_task_state(files, kept, snap.record);
  }
  // An imported download is written nowhere here: a task state file would make the next start
  // restore it (and the auto-resume start it), and a "paused" sidecar would hide it from the
  // import. Its sidecar keeps what the import found or what a completed run of it wrote.
}

// The history's picture of what the exit save kept: a download not at an end is "paused", as its records.
HistoryEntry exit_picture(TaskSnapshot snap) {
  const DownloadState kept = kept_state(snap);
  HistoryEntry entry = history_entry_of(std::move(snap));
  if (!is_final(kept) && kept != DownloadState::Paused) entry.state = state_name(DownloadState::Paused);
  return entry;
}

}  // namespace

void save_task_records(const DownloadTask& task, const std::function<bool()>& destination_shared) noexcept {
  try {
    save_snapshot_records(task, snapshot_task(task), destination_shared);
  } catch (...) {
    // Out of memory while copying: the files stay as they were.
  }
}

void FilePersistence::save_task_state(DownloadTask& task) {
  save_task_records(task, [&] { return task.app.manager != nullptr && destination_shared(*task.app.manager, task); });
}

void FilePersistence::save_sidecar(DownloadTask& task) {
  try {
    TaskSnapshot snap = snapshot_task(task);
    quilvo::save_sidecar(files_of(task), snap.record);
  } catch (...) {
  }
}

void FilePersistence::append_history(DownloadManager&, DownloadTask& task) {
  try {
    history_.put(history_entry_of(snapshot_task(task)));
  } catch (...) {
  }
}

std::optional<std::string> FilePersistence::refusal(const DownloadTask& task) const {
  constexpr std::size_t kAtAddition = kMaxRecordFileBytes / 4;
  const std::optional<std::string> text = write_persisted_json(snapshot_task(task).record);
  const std::size_t size = text ? text->size() : 0;
  if (size <= kAtAddition) return std::nullopt;
  return "la descarga no se puede guardar: su registro ocuparía " + std::to_string(size) + " bytes (como máximo " +
         std::to_string(kAtAddition) + ")";
}

void FilePersistence::remove_records(const DownloadTask& task, const DeletableFiles& may) {
  remove_state_files(files_of(task), may);
}

namespace {

// The exit save's time goes into flushes to disk; started together, the file system commits many of
// them at once instead of one after the other.
constexpr std::size_t kExitSaveThreads = 8;

}  // namespace

void save_all_blocking(DownloadManager& manager, HistoryList& history) noexcept {
  try {
    std::vector<HistoryEntry> pictures;
    manager.with_tasks_held([&](const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
      // The table is held: which destinations are shared comes from this list, not from the manager,
      // and only once a cancelled download asks.
      std::once_flag judged;
      SharedDestinations shared;
      pictures.resize(tasks.size());
      run_spread(tasks.size(), kExitSaveThreads, [&](std::size_t i) {
        try {
          TaskSnapshot snap = snapshot_task(*tasks[i]);
          save_snapshot_records(*tasks[i], snap, [&] {
            std::call_once(judged, [&] { shared = shared_destinations(tasks); });
            return has_shared_destination(shared, *tasks[i]);
          });
          pictures[i] = exit_picture(std::move(snap));
        } catch (...) {
          // Out of memory while copying: this download's files and entry stay as they were.
        }
      });
    });
    // A run that ended just before the exit may not have written its entry yet: the process ends
    // without waiting for it. Empty pictures (a copy that failed) match no entry.
    history.refresh(std::move(pictures));
  } catch (...) {
  }
}

}  // namespace quilvo
