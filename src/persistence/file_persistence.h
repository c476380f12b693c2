#pragma once
// The persistence services behind the engine's seam (TaskPersistence): a download's two record files
// and the one history of the program, and the exit save that brings every record in line.
//
// Every service snapshots the task (snapshot_task: its progress lock, then its own lock, released
// before anything else) and then works on files with no lock of a download held. None throws or
// reports anything: a file that cannot be written or deleted changes no download.
#include <filesystem>
#include <functional>
#include <vector>

#include "downloader/download_manager.h"
#include "persistence/history_list.h"

namespace quilvo {

class FilePersistence final : public TaskPersistence {
 public:
  // `history` is what load_history gave at start; nothing is written here.
  FilePersistence(const std::filesystem::path& data_dir, LoadedHistory history);

  // save_task_records, with the manager's downloads of this moment telling whether another one has
  // the same destination.
  void save_task_state(DownloadTask& task) override;
  // The live record (its state, completion time and digest) to the sidecar.
  void save_sidecar(DownloadTask& task) override;
  // Puts the download's current picture into the history and rewrites "history.json"; blocks on
  // that write. The manager is not needed: the history lives here.
  void append_history(DownloadManager& manager, DownloadTask& task) override;
  // Deletes the task state file and the sidecar as far as `may` allows.
  void remove_records(const DownloadTask& task, const DeletableFiles& may) override;
  // "la descarga no se puede guardar: su registro ocuparía {n} bytes (como máximo {m})" when the
  // record of the download as added already takes more than a quarter of what the start reads back
  // (kMaxRecordFileBytes): its runs add a count and an address per segment and averages per
  // interface, which can take as much again as its interface list.
  std::optional<std::string> refusal(const DownloadTask& task) const override;

  // The history of the program, for the history commands.
  HistoryList& history() noexcept { return history_; }

 private:
  HistoryList history_;
};

// The task state save of one download, by the rule of saved_files_for on one snapshot: "paused" to
// both files while the download can resume (a completed one whose digest is still being taken
// included: its sidecar is not yet written "completed"), the task state file deleted once it cannot; for a
// cancelled one, both deleted as far as deletable_files allows (`destination_shared` is asked only
// then). An imported download (DownloadTask::imported) gets nothing written: no task state file,
// and its sidecar stays as it is.
void save_task_records(const DownloadTask& task, const std::function<bool()>& destination_shared) noexcept;

// The exit save: save_task_records for every registered download (on a few threads at once), holding
// the manager's task table from the first to the last (no download is added, registered or removed
// meanwhile), then the history's entries of those downloads brought to what was saved (one write;
// HistoryList::refresh), so a run that ended just before the exit, whose closing steps the exit does
// not wait for, is never listed behind its end. A running download is written "paused" with the
// counters of this moment, in its records and its entry, and keeps running: nothing is stopped, no
// event is sent. Blocks the caller until every download has been handled; call it from a thread that
// no run waits for (the UI thread). Safe to call again.
void save_all_blocking(DownloadManager& manager, HistoryList& history) noexcept;

}  // namespace quilvo
