#include "downloader/download_info.h"

#include <algorithm>

#include "downloader/file_naming.h"

namespace quilvo {

using ojson = nlohmann::ordered_json;

DownloadInfo snapshot_download(const DownloadTask& task) {
  DownloadInfo info;
  info.id = task.id;
  info.url = task.url;
  info.filename = task.filename;
  info.dest_path = path_text(task.dest_path);
  info.segments = task.segments;
  info.connections = task.connections;
  info.max_connections = task.max_connections;
  info.max_speed_kbps = task.max_speed_kbps;
  info.interface = task.interface;
  info.created_at = task.created_at;
  info.expected_sha256 = task.expected_sha256;

  const TransferProgress& p = *task.progress;
  std::lock_guard plk(p.mu);
  info.total = p.total;
  info.received = p.received.load();
  info.speed_bps = task.speed_bps.load();
  info.seg_progress = p.seg_progress;
  info.src_ips = p.src_ips;
  info.range_fallback = p.range_fallback.load();

  std::lock_guard tlk(task.mu);
  info.state = task.state;
  info.error = task.error;
  info.completed_at = task.completed_at;
  info.sha256 = task.sha256;
  info.hash_valid = task.hash_valid;
  info.hashing = task.hashing.load();
  // The effective interface list, read once under the same lock as the speeds it orders.
  info.bound_ifaces = task.interface_override ? *task.interface_override : task.interfaces;
  if (!info.bound_ifaces.empty()) info.bound_iface = info.bound_ifaces.front();
  info.iface_speeds = in_interface_order(info.bound_ifaces, task.iface_speeds, [](std::uint64_t v) { return v; });
  info.iface_avg_speeds = task.iface_avg_speeds;
  return info;
}

namespace {
template <typename T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}
}  // namespace

ojson iface_speeds_json(const std::vector<IfaceSpeed>& list) {
  ojson a = ojson::array();
  for (const auto& s : list) a.push_back(ojson{{"name", s.name}, {"speed_bps", s.speed_bps}});
  return a;
}

ojson download_info_json(const DownloadInfo& i) {
  ojson j;
  j["id"] = i.id;
  j["url"] = i.url;
  j["filename"] = i.filename;
  j["dest_path"] = i.dest_path;
  j["total"] = opt(i.total);
  j["received"] = i.received;
  j["speed_bps"] = i.speed_bps;
  j["segments"] = i.segments;
  j["connections"] = i.connections;
  j["max_connections"] = opt(i.max_connections);
  j["max_speed_kbps"] = opt(i.max_speed_kbps);
  j["interface"] = opt(i.interface);
  j["bound_iface"] = opt(i.bound_iface);
  j["bound_ifaces"] = i.bound_ifaces;
  j["seg_progress"] = i.seg_progress;
  j["state"] = std::string(state_name(i.state));
  j["error"] = opt(i.error);
  j["created_at"] = i.created_at;
  j["completed_at"] = opt(i.completed_at);
  j["sha256"] = opt(i.sha256);
  j["expected_sha256"] = opt(i.expected_sha256);
  j["hash_valid"] = opt(i.hash_valid);
  j["hashing"] = i.hashing;
  j["src_ips"] = i.src_ips;
  j["iface_speeds"] = iface_speeds_json(i.iface_speeds);
  j["iface_avg_speeds"] = iface_speeds_json(i.iface_avg_speeds);
  j["range_fallback"] = i.range_fallback;
  return j;
}

std::string dump_compact(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

void write_download_info_json(const DownloadInfo& info, std::string& out) { out += dump_compact(download_info_json(info)); }

void emit_download_updated(const DownloadTask& task, const AppHandle& app) {
  try {
    std::string text;
    text.reserve(128);
    write_download_info_json(snapshot_download(task), text);
    app.emit("download-updated", std::move(text));
  } catch (...) {
    // A lost event leaves the page one update behind; the next one carries the whole record again.
  }
}

}  // namespace quilvo
