#pragma once
// The persistence services behind the engine's seam (TaskPersistence): a download's two record files
// and the one history of the program.
//
// Every service snapshots the task (snapshot_task: its progress lock, then its own lock, released
// before anything else) and then works on files with no lock of a download held. None throws or
// reports anything: a file that cannot be written or deleted changes no download.
#include <filesystem>
#include <vector>

#include "downloader/download_manager.h"
#include "persistence/history_list.h"

namespace quilvo {

class FilePersistence final : public TaskPersistence {
 public:
  // `history` is what load_history gave at start; nothing is written here.
  FilePersistence(const std::filesystem::path& data_dir, std::vector<HistoryEntry> history);

  // The rule of saved_files_for on one snapshot: "paused" to both files while the download can
  // resume, the task state file deleted once it cannot, both deleted for a cancelled one.
  void save_task_state(DownloadTask& task) override;
  // The live record (its state, completion time and digest) to the sidecar.
  void save_sidecar(DownloadTask& task) override;
  // Puts the download's current picture into the history and rewrites "history.json"; blocks on
  // that write. The manager is not needed: the history lives here.
  void append_history(DownloadManager& manager, DownloadTask& task) override;

  // The history of the program, for the history commands.
  HistoryList& history() noexcept { return history_; }

 private:
  HistoryList history_;
};

// The task state save of one download: what the seam's save_task_state does, on its own.
void save_task_records(const DownloadTask& task) noexcept;

}  // namespace quilvo
