#pragma once
// One download as the page sees it, and the "download-updated" event that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/download_manager.h"

namespace quilvo {

struct DownloadInfo {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t segments = 0;
  std::uint64_t connections = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::optional<std::string> bound_iface;
  std::vector<std::string> bound_ifaces;
  std::vector<std::uint64_t> seg_progress;
  DownloadState state = DownloadState::Queued;
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;
  std::optional<bool> hash_valid;
  bool hashing = false;
  std::vector<std::string> src_ips;
  std::vector<IfaceSpeed> iface_speeds;
  std::vector<IfaceSpeed> iface_avg_speeds;
  bool range_fallback = false;
};

DownloadInfo snapshot_download(const DownloadTask& task);
nlohmann::ordered_json download_info_json(const DownloadInfo& info);
// Appends the record's compact JSON to out. Text that is not UTF-8 is replaced, never fatal.
void write_download_info_json(const DownloadInfo& info, std::string& out);
nlohmann::ordered_json iface_speeds_json(const std::vector<IfaceSpeed>& list);
// Compact JSON for anything the engine writes; invalid UTF-8 is replaced instead of throwing.
std::string dump_compact(const nlohmann::ordered_json& j);
void emit_download_updated(const DownloadTask& task, const AppHandle& app);

}  // namespace quilvo
