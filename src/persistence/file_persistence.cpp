#include "persistence/file_persistence.h"

#include "persistence/spread.h"
#include "persistence/task_records.h"
#include "persistence/task_snapshot.h"

namespace quilvo {

FilePersistence::FilePersistence(const std::filesystem::path& data_dir, std::vector<HistoryEntry> history)
    : history_(data_dir, std::move(history)) {}

void save_task_records(const DownloadTask& task) noexcept {
  try {
    TaskSnapshot snap = snapshot_task(task);
    save_task_state(files_of(task), snap.state, snap.record);
  } catch (...) {
    // Out of memory while copying: the files stay as they were.
  }
}

void FilePersistence::save_task_state(DownloadTask& task) { save_task_records(task); }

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

namespace {

// The exit save's time goes into flushes to disk; started together, the file system commits many of
// them at once instead of one after the other.
constexpr std::size_t kExitSaveThreads = 8;

}  // namespace

void save_all_blocking(DownloadManager& manager) noexcept {
  try {
    manager.with_tasks_held([](const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
      run_spread(tasks.size(), kExitSaveThreads, [&](std::size_t i) { save_task_records(*tasks[i]); });
    });
  } catch (...) {
  }
}

}  // namespace quilvo
