#include "persistence/task_snapshot.h"

#include "downloader/download_info.h"
#include "downloader/file_naming.h"

namespace quilvo {

TaskSnapshot snapshot_of(const DownloadInfo& info) {
  TaskSnapshot snap{.state = info.state, .error = info.error};
  PersistedDownload& r = snap.record;
  // The setup in the saved record's form: the destination as text; without the connection count (the
  // restore works it out again from the settings of that start) and without the download's own
  // interface list (the record keeps the list in use).
  r.id = info.id;
  r.url = info.url;
  r.filename = info.filename;
  r.dest_path = path_text(info.dest_path);
  r.segments = info.segments;
  r.max_connections = info.max_connections;
  r.max_speed_kbps = info.max_speed_kbps;
  r.interface = info.interface;
  r.created_at = info.created_at;
  r.expected_sha256 = info.expected_sha256;
  r.total = info.total;
  r.src_ips = info.src_ips;
  r.seg_progress = info.seg_progress;
  r.etag = info.etag;
  r.last_modified = info.last_modified;
  r.range_fallback = info.range_fallback;
  r.state = state_name(info.state);
  r.completed_at = info.completed_at;
  r.sha256 = info.sha256;
  r.hash_valid = info.hash_valid;
  r.interfaces = info.bound_ifaces;
  r.bound_iface = info.bound_iface;
  r.iface_avg_speeds = info.iface_avg_speeds;
  return snap;
}

TaskSnapshot snapshot_task(const DownloadTask& task) { return snapshot_of(task.snapshot()); }

HistoryEntry history_entry_of(TaskSnapshot snapshot) {
  HistoryEntry entry = history_entry_from_persisted(std::move(snapshot.record));
  entry.error = std::move(snapshot.error);
  return entry;
}

DownloadFiles files_of(const DownloadTask& task) { return {task.record_path, sidecar_path(task.dest_path)}; }

}  // namespace quilvo
