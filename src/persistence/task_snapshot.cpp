#include "persistence/task_snapshot.h"

#include <mutex>

#include "downloader/file_naming.h"

namespace quilvo {

namespace {

// The setup in the saved record's form: the destination as text; without the connection count (the
// restore works it out again from the settings of that start) and without the download's own
// interface list (the record keeps the list in use, filled in with the state).
PersistedDownload record_of(const DownloadSetup& setup) {
  PersistedDownload r;
  r.id = setup.id;
  r.url = setup.url;
  r.filename = setup.filename;
  r.dest_path = path_text(setup.dest_path);
  r.segments = setup.segments;
  r.max_connections = setup.max_connections;
  r.max_speed_kbps = setup.max_speed_kbps;
  r.interface = setup.interface;
  r.created_at = setup.created_at;
  r.expected_sha256 = setup.expected_sha256;
  return r;
}

}  // namespace

TaskSnapshot snapshot_task(const DownloadTask& task) {
  TaskSnapshot snap{.record = record_of(task.setup())};
  PersistedDownload& r = snap.record;

  const TransferProgress& progress = *task.progress;
  std::lock_guard plk(progress.mu);
  r.total = progress.total;
  r.src_ips = progress.src_ips;
  r.seg_progress = progress.seg_progress;
  r.etag = progress.etag;
  r.last_modified = progress.last_modified;
  r.range_fallback = progress.range_fallback.load();

  std::lock_guard tlk(task.mu);
  snap.state = task.state;
  r.state = state_name(task.state);
  r.completed_at = task.completed_at;
  r.sha256 = task.sha256;
  r.hash_valid = task.hash_valid;
  r.interfaces = task.interface_override ? *task.interface_override : task.interfaces;
  if (!r.interfaces.empty()) r.bound_iface = r.interfaces.front();
  r.iface_avg_speeds = task.iface_avg_speeds;
  snap.error = task.error;
  return snap;
}

HistoryEntry history_entry_of(TaskSnapshot snapshot) {
  HistoryEntry entry = history_entry_from_persisted(std::move(snapshot.record));
  entry.error = std::move(snapshot.error);
  return entry;
}

DownloadFiles files_of(const DownloadTask& task) { return {task.record_path, sidecar_path(task.dest_path)}; }

}  // namespace quilvo
