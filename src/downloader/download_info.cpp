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
  // Members are appended in key order without a look-up each: get_state writes a thousand of these.
  ojson j = ojson::object();
  auto& m = j.get_ref<ojson::object_t&>();
  m.reserve(27);
  auto put = [&m](const char* key, ojson value) { m.emplace_back(key, std::move(value)); };
  put("id", i.id);
  put("url", i.url);
  put("filename", i.filename);
  put("dest_path", i.dest_path);
  put("total", opt(i.total));
  put("received", i.received);
  put("speed_bps", i.speed_bps);
  put("segments", i.segments);
  put("connections", i.connections);
  put("max_connections", opt(i.max_connections));
  put("max_speed_kbps", opt(i.max_speed_kbps));
  put("interface", opt(i.interface));
  put("bound_iface", opt(i.bound_iface));
  put("bound_ifaces", i.bound_ifaces);
  put("seg_progress", i.seg_progress);
  put("state", std::string(state_name(i.state)));
  put("error", opt(i.error));
  put("created_at", i.created_at);
  put("completed_at", opt(i.completed_at));
  put("sha256", opt(i.sha256));
  put("expected_sha256", opt(i.expected_sha256));
  put("hash_valid", opt(i.hash_valid));
  put("hashing", i.hashing);
  put("src_ips", i.src_ips);
  put("iface_speeds", iface_speeds_json(i.iface_speeds));
  put("iface_avg_speeds", iface_speeds_json(i.iface_avg_speeds));
  put("range_fallback", i.range_fallback);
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
