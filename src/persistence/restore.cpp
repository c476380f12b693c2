#include "persistence/restore.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "downloader/add_download.h"
#include "downloader/download_job.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "downloader/part_files.h"
#include "persistence/history_list.h"
#include "persistence/record_search.h"
#include "persistence/task_records.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;

// A count of the download's own; 0 means "the global setting", as none does.
std::optional<std::uint64_t> own_value(const std::optional<std::uint64_t>& v) {
  if (v && *v != 0) return v;
  return std::nullopt;
}

// What a restored and an imported download both take from the record's setup unchanged.
DownloadSetup setup_of_record(const PersistedDownload& r) {
  DownloadSetup setup;
  setup.id = r.id;
  setup.url = r.url;
  setup.filename = r.filename;
  setup.dest_path = fs::path(r.dest_path);
  setup.segments = r.segments;
  setup.created_at = r.created_at;
  setup.expected_sha256 = r.expected_sha256;
  return setup;
}

// The task of a record's download, set up with `setup`, with what a restored and an imported download
// both take from the record unchanged.
std::shared_ptr<DownloadTask> task_of_record(DownloadManager& manager, DownloadSetup setup, const PersistedDownload& r,
                                             std::shared_ptr<const HttpClient> client) {
  auto task = std::make_shared<DownloadTask>(std::move(setup));
  task->record_path = task_state_path(manager.data_dir, r.id);
  task->app = AppHandle{&manager};
  task->client = std::move(client);
  task->iface_avg_speeds = r.iface_avg_speeds;
  // Not shared yet, so no other thread can look: the locks are for form's sake.
  std::lock_guard lk(task->progress->mu);
  task->progress->total = r.total;
  task->progress->etag = r.etag;
  task->progress->last_modified = r.last_modified;
  task->progress->src_ips = r.src_ips;
  return task;
}

// The client of restored downloads: the proxy of this moment, else nothing of the program's.
std::shared_ptr<const HttpClient> restore_client(DownloadManager& manager) {
  if (auto client = client_for_current_proxy(manager); client.ok()) return *client;
  auto plain = build_http_client({.trust = manager.trust, .stall_timeout = manager.stall_timeout});
  if (plain.ok()) return *plain;
  return nullptr;
}

// The client of imported downloads: the client's own defaults, no proxy and no connect time-out.
std::shared_ptr<const HttpClient> import_client(DownloadManager& manager) {
  auto built =
      build_http_client({.trust = manager.trust, .connect_timeout = false, .stall_timeout = manager.stall_timeout});
  if (built.ok()) return *built;
  return nullptr;
}

// `dest` begins with every component of `folder`, has one more at least, and never climbs with "..".
bool lies_inside(const fs::path& dest, const fs::path& folder) {
  for (const auto& part : dest)
    if (part == "..") return false;
  auto it = dest.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // the trailing separator of "Downloads/"
    if (it == dest.end() || *it != part) return false;
    ++it;
  }
  return it != dest.end();
}

using ClientFor = std::shared_ptr<const HttpClient> (*)(DownloadManager&);
using Build = std::shared_ptr<DownloadTask> (*)(DownloadManager&, const PersistedDownload&,
                                                std::shared_ptr<const HttpClient>);

// Builds every record's download, all sharing one client (a client is only its settings), before
// any lock is taken, then registers them in one batch; gives how many were registered, and tells on
// standard error of each imported one left out for a download of the program's own with its id. The
// temporary file an interrupted write of each download's sidecar left is deleted first. Without a
// client nothing is registered or deleted: the records stay on disk for the next start. Only the
// records of downloads registered here, never one left out, bring `history` in line.
std::size_t register_built(DownloadManager& manager, const std::vector<PersistedDownload>& records,
                           ClientFor client_for, Build build, HistoryList* history) {
  if (records.empty()) return 0;
  auto client = client_for(manager);
  if (!client) return 0;
  std::vector<std::shared_ptr<DownloadTask>> tasks;
  tasks.reserve(records.size());
  for (const auto& record : records) {
    // What an interrupted write of this download's sidecar left beside it: the program's own file,
    // as no downloaded file takes that name (sanitize_file_name).
    remove_leftover_temporary(temporary_path_for(sidecar_path(fs::path(record.dest_path))));
    tasks.push_back(build(manager, record, client));
  }
  std::size_t registered = tasks.size();
  const auto left_out = manager.register_tasks(tasks);
  for (const auto& task : left_out) {
    std::fprintf(stderr, "Quilvo Download Manager: se omitió el registro %s: su id %s es de una descarga propia\n",
                 sidecar_path(task->dest_path).c_str(), task->id.c_str());
    registered -= static_cast<std::size_t>(std::count(tasks.begin(), tasks.end(), task));
  }
  if (history != nullptr) {
    std::vector<PersistedDownload> kept;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (std::find(left_out.begin(), left_out.end(), tasks[i]) == left_out.end()) kept.push_back(records[i]);
    history->catch_up(kept);
  }
  return registered;
}

}  // namespace

std::vector<std::uint64_t> bytes_on_disk(const PersistedDownload& record) {
  const fs::path dest(record.dest_path);
  const auto n = static_cast<std::size_t>(record.segments);
  std::vector<std::uint64_t> parts(n, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    parts[i] = file_length_or_zero(PartFiles{dest, record.filename, 0}.path(i));
    any = any || parts[i] > 0;
  }
  if (any) return parts;
  // One count saved: the download ran as one stream straight into its destination (a file too small
  // for segments, a server without ranges), whatever number of segments it asked for.
  if (record.segments < 2 || record.seg_progress.size() == 1) {
    if (const std::uint64_t length = file_length_or_zero(dest); length > 0) return {length};
  }
  if (record.seg_progress.size() == n) return record.seg_progress;
  return parts;  // all zeros
}

std::shared_ptr<DownloadTask> rebuild_download(DownloadManager& manager, const PersistedDownload& record,
                                               std::shared_ptr<const HttpClient> client) {
  DownloadSetup setup = setup_of_record(record);
  setup.max_connections = own_value(record.max_connections);
  setup.max_speed_kbps = own_value(record.max_speed_kbps);
  setup.connections =
      connection_count(setup.max_connections.value_or(manager.settings().max_connections), record.segments);
  setup.interface = trimmed_or_none(record.interface);
  setup.interfaces = resolve_interfaces(manager, record.interfaces);
  auto task = task_of_record(manager, std::move(setup), record, std::move(client));
  task->limiter = limiter_for(manager, *task);
  task->revive({.state = DownloadState::Paused, .hash_valid = record.hash_valid});
  task->progress->reset(bytes_on_disk(record));
  return task;
}

std::size_t restore_saved_downloads(DownloadManager& manager, std::optional<std::vector<PersistedDownload>> found,
                                    HistoryList* history) {
  if (!found) found = load_task_state_files(manager.data_dir);
  return register_built(manager, *found, restore_client, rebuild_download, history);
}

std::shared_ptr<DownloadTask> imported_download(DownloadManager& manager, const PersistedDownload& record,
                                                std::shared_ptr<const HttpClient> client) {
  DownloadSetup setup = setup_of_record(record);
  setup.interfaces = record.interfaces;
  setup.interface = record.interface;
  setup.max_connections = record.max_connections;
  setup.max_speed_kbps = record.max_speed_kbps;
  setup.connections = 0;
  auto task = task_of_record(manager, std::move(setup), record, std::move(client));
  task->imported = true;
  task->limiter = manager.limiter;
  SavedOutcome saved{.state = DownloadState::Completed,
                     .completed_at = record.completed_at,
                     .sha256 = record.sha256,
                     .hash_valid = record.hash_valid};
  if (record.hash_valid == false) {
    saved.state = DownloadState::Failed;
    saved.error = digest_mismatch_text(record.sha256, record.expected_sha256.value_or("(desconocido)"));
  }
  task->revive(std::move(saved));
  // Each segment's share of the total, unless the record kept a count per segment.
  const std::size_t n = record.segments == 0 ? 1 : static_cast<std::size_t>(record.segments);
  std::vector<std::uint64_t> counts = record.seg_progress;
  if (counts.size() != n) counts.assign(n, record.total.value_or(0) / n);
  TransferProgress& progress = *task->progress;
  progress.reset(std::move(counts));
  progress.received.store(record.total.value_or(0));
  progress.range_fallback.store(record.range_fallback);
  return task;
}

std::size_t import_completed_sidecars(DownloadManager& manager, std::optional<std::vector<PersistedDownload>> found,
                                      HistoryList* history) {
  std::vector<PersistedDownload> records = found ? std::move(*found) : find_completed_sidecars(manager.download_dir);
  std::erase_if(records,
                [&](const PersistedDownload& r) { return !lies_inside(fs::path(r.dest_path), manager.download_dir); });
  return register_built(manager, records, import_client, imported_download, history);
}

}  // namespace quilvo
