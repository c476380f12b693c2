#include "commands/download_commands.h"

#include <algorithm>
#include <set>

#include "commands/part_merge.h"
#include "downloader/add_download.h"
#include "downloader/download_info.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "downloader/owned_files.h"
#include "downloader/part_files.h"

namespace quilvo {

namespace {

const Error kAlreadyCompleted{"la descarga ya está completada"};

PartFiles part_files_of(const DownloadTask& task) { return PartFiles{task.dest_path, task.filename, task.segments}; }

// The cancel's own clean-up. The state is set first: a download that completes meanwhile keeps its
// file, and the run, if still going, can no longer overwrite "cancelled". The destination of an
// HTTP(S) download stays until removal; an FTP(S) transfer writes straight into it, so it goes.
// Only what deletable_files allows is deleted, the download's folder last, once empty.
Result<Unit> clean_up_cancelled(DownloadManager& manager, DownloadTask& task, const OperationHold& held) {
  if (task.mark_cancelled(held) == DownloadTask::CancelMark::WasCompleted) return kAlreadyCompleted;
  const DeletableFiles may = deletable_files(task, destination_shared(manager, task));
  if (may.part_files) part_files_of(task).remove();
  if (may.destination && is_ftp_url(task.url)) remove_quietly(task.dest_path);
  manager.persistence().remove_records(task, may);
  remove_emptied_folder(manager, task, may);
  emit_download_updated(task, task.app);
  return Unit{};
}

// After a run that ended "cancelled" and deleted its files itself: its closing steps delete its
// records from the download's folder, which then goes too when nothing else is in it.
void remove_folder_after_cancelled_run(DownloadManager& manager, const DownloadTask& task) {
  task.wait_closing_steps();
  remove_emptied_folder(manager, task, deletable_files(task, destination_shared(manager, task)));
}

std::vector<std::string> retain_existing_interfaces(std::vector<std::string> names,
                                                    const std::vector<NetInterface>& system) {
  std::set<std::string> present;
  for (const auto& ni : system) present.insert(ni.name);
  std::erase_if(names, [&](const std::string& n) { return !present.contains(n); });
  return names;
}

// The part files of a download moved from several interfaces to one: folded into the destination
// when a size is known, else of no use to a run over one interface. Holds no lock.
void fold_parts_for_one_interface(const DownloadTask& task) {
  const PartFiles parts = part_files_of(task);
  if (parts.total_length() == 0) return;
  std::optional<std::uint64_t> total;
  {
    std::lock_guard lk(task.progress->mu);
    total = task.progress->total;
  }
  if (!total || *total == 0) {
    parts.remove();
    return;
  }
  merge_leading_parts(task.dest_path, task.filename, task.segments, *total);
}

// The files a removed download leaves behind, as far as deletable_files allows (`shared`: another
// registered download has the same destination): its records, its part files, its destination
// unless it completed, and its folder when that is left empty; then its name is free for the next
// download, unless another download still has it.
void clean_up_removed(DownloadManager& manager, const DownloadTask& task, bool shared) {
  const DeletableFiles may = deletable_files(task, shared);
  manager.persistence().remove_records(task, may);
  if (may.part_files) part_files_of(task).remove();
  if (may.destination && task.get_state() != DownloadState::Completed) remove_quietly(task.dest_path);
  remove_emptied_folder(manager, task, may);
  if (!shared) manager.release_path(task.dest_path);
}

// Takes a finished download out of the table. Under its operation lock, so no run of it starts and
// no command acts on it from then on; a run a resume left waiting to start is aborted. False (and
// nothing changed) for a download that is active or no longer registered.
bool take_out_if_finished(DownloadManager& manager, const std::shared_ptr<DownloadTask>& task) {
  std::optional<OperationHold> held = task->hold_operations();
  return held && task->mark_removed(*held, [&] { return manager.remove_registered(task); });
}

// After take_out_if_finished: waits for the run that finished it to end (its closing steps write the
// records this deletes, and a record written after would bring the download back at the next start),
// then deletes its files.
void finish_removal(DownloadManager& manager, const DownloadTask& task, bool shared) {
  task.wait_closing_steps();
  clean_up_removed(manager, task, shared);
}

}  // namespace

Result<Unit> pause_download(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  if (!(*found)->request_pause()) return Error{"la descarga no se puede pausar en este estado"};
  return Unit{};
}

Result<Unit> resume_download(DownloadManager& manager, const std::string& id) { return resume_task(manager, id); }

Result<Unit> cancel_download(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  DownloadTask& task = **found;
  std::optional<OperationHold> held = task.hold_operations();
  if (!held) return kDownloadNotFound;
  switch (task.get_state()) {
    case DownloadState::Completed: return kAlreadyCompleted;
    case DownloadState::Cancelled: task.ask_to_stop(StopReason::Cancel); return Unit{};
    case DownloadState::Queued:
    case DownloadState::Paused:
    case DownloadState::Failed:
      // No run is going: a queued one has not started and, with the operation lock held, cannot.
      task.wait_closing_steps();
      return clean_up_cancelled(manager, task, *held);
    case DownloadState::Running: break;
  }
  task.request_cancel(*held);
  switch (task.wait_for_stop(manager.cancel_wait)) {
    case DownloadState::Cancelled: remove_folder_after_cancelled_run(manager, task); return Unit{};
    case DownloadState::Completed: return kAlreadyCompleted;
    case DownloadState::Failed:
    case DownloadState::Paused:
    case DownloadState::Queued:
      // The run ended otherwise (an error, or a pause that replaced the cancel): clean up after it.
      task.wait_closing_steps();
      return clean_up_cancelled(manager, task, *held);
    case DownloadState::Running:
      // The run has not reacted: clean up beside it; it can no longer overwrite "cancelled".
      return clean_up_cancelled(manager, task, *held);
  }
  return Unit{};
}

Result<Unit> set_download_interfaces(DownloadManager& manager, const std::string& id,
                                     const std::vector<std::string>& interfaces) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  DownloadTask& task = **found;
  // Held across the merge: no run of this download starts and no cancel deletes its parts meanwhile.
  // Nothing else waits for it: snapshots, saves and other downloads take no operation lock.
  std::optional<OperationHold> held = task.hold_operations();
  if (!held) return kDownloadNotFound;
  const DownloadState state = task.get_state();
  if (state != DownloadState::Paused && state != DownloadState::Failed)
    return Error{"solo se pueden cambiar las interfaces con la descarga pausada o en error"};
  if (is_ftp_url(task.url)) return Error{"las interfaces no se aplican a descargas FTP"};
  std::vector<std::string> chosen = clean_interface_names(interfaces);
  if (!chosen.empty()) {
    chosen = retain_existing_interfaces(std::move(chosen), manager.list_interfaces());
    if (chosen.empty()) return Error{"ninguna de las interfaces solicitadas existe en el sistema"};
  } else {
    chosen = resolve_interfaces(manager, {});
  }
  // The run that paused or failed the download may still be writing its records.
  task.wait_closing_steps();
  // The fold rewrites the destination, which for an imported download only a run the user starts
  // may do: its part files stay for that run.
  if (!task.imported && current_interfaces(task).size() >= 2 && chosen.size() == 1) fold_parts_for_one_interface(task);
  {
    std::lock_guard lk(task.mu);
    task.interface_override = std::move(chosen);
  }
  manager.persistence().save_task_state(task);
  manager.persistence().append_history(manager, task);
  emit_download_updated(task, task.app);
  return Unit{};
}

Result<Unit> remove_download(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  const auto& task = *found;
  if (!take_out_if_finished(manager, task)) {
    // Either still active, or removed by someone else since the lookup.
    if (!manager.find_task(id)) return kDownloadNotFound;
    return Error{"no se puede eliminar una descarga activa"};
  }
  finish_removal(manager, *task, destination_shared(manager, *task));
  return Unit{};
}

std::uint64_t clear_finished(DownloadManager& manager) {
  const auto tasks = manager.list_tasks();
  // Judged on the list before any is taken out: two finished downloads of one destination both
  // leave it alone, as each was registered beside the other.
  const SharedDestinations shared = shared_destinations(tasks);
  std::vector<std::shared_ptr<DownloadTask>> removed;
  for (const auto& task : tasks)
    if (take_out_if_finished(manager, task)) removed.push_back(task);
  for (const auto& task : removed) finish_removal(manager, *task, has_shared_destination(shared, *task));
  return removed.size();
}

}  // namespace quilvo
