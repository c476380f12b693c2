#include "persistence/file_persistence.h"

#include <mutex>

#include "downloader/owned_files.h"
#include "persistence/spread.h"
#include "persistence/task_records.h"
#include "persistence/task_snapshot.h"

namespace quilvo {

FilePersistence::FilePersistence(const std::filesystem::path& data_dir, std::vector<HistoryEntry> history)
    : history_(data_dir, std::move(history)) {}

void save_task_records(const DownloadTask& task, const std::function<bool()>& destination_shared) noexcept {
  try {
    TaskSnapshot snap = snapshot_task(task);
    const DownloadFiles files = files_of(task);
    if (saved_files_for(snap.state, snap.record.sha256.has_value()) == SavedFiles::None) {
      remove_state_files(files, deletable_files(task, destination_shared()));
    } else if (!task.imported) {
      save_task_state(files, snap.state, snap.record);
    }
    // An imported download is written nowhere here: a task state file would make the next start
    // restore it (and the auto-resume start it), and a "paused" sidecar would hide it from the
    // import. Its sidecar keeps what the import found or what a completed run of it wrote.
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

void FilePersistence::remove_records(const DownloadTask& task, const DeletableFiles& may) {
  remove_state_files(files_of(task), may);
}

namespace {

// The exit save's time goes into flushes to disk; started together, the file system commits many of
// them at once instead of one after the other.
constexpr std::size_t kExitSaveThreads = 8;

}  // namespace

void save_all_blocking(DownloadManager& manager) noexcept {
  try {
    manager.with_tasks_held([](const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
      // The table is held: which destinations are shared comes from this list, not from the manager,
      // and only once a cancelled download asks.
      std::once_flag judged;
      SharedDestinations shared;
      run_spread(tasks.size(), kExitSaveThreads, [&](std::size_t i) {
        save_task_records(*tasks[i], [&] {
          std::call_once(judged, [&] { shared = shared_destinations(tasks); });
          return has_shared_destination(shared, *tasks[i]);
        });
      });
    });
  } catch (...) {
  }
}

}  // namespace quilvo
