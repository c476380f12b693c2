#pragma once
// One download as the page sees it, and the "download-updated" event that carries it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "downloader/download_manager.h"

namespace quilvo {

// A download at one moment (DownloadTask::snapshot): what it was set up with, then what it is doing.
// The page's record, the task state file, the sidecar and the history entry are all made from it, so a
// new field is added here and to the shapes that carry it. The page is not shown the download's own
// interface list (`bound_ifaces` is the list in use) nor the validators only the saved records keep.
struct DownloadInfo : DownloadSetup {
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::string> bound_iface;
  std::vector<std::string> bound_ifaces;
  std::vector<std::uint64_t> seg_progress;
  DownloadState state = DownloadState::Queued;
  std::optional<std::string> error;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<bool> hash_valid;
  bool hashing = false;
  std::vector<std::string> src_ips;
  std::vector<IfaceSpeed> iface_speeds;
  std::vector<IfaceSpeed> iface_avg_speeds;
  bool range_fallback = false;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Per-interface values as IfaceSpeed records: the listed names first, once each and in list order
// (a name without a value counts 0), then every other entry of the map in the map's order.
template <typename Convert>
std::vector<IfaceSpeed> in_interface_order(const std::vector<std::string>& names,
                                           const std::map<std::string, std::uint64_t>& values, Convert convert) {
  std::vector<IfaceSpeed> out;
  auto listed = [&](const std::string& n) {
    return std::any_of(out.begin(), out.end(), [&](const IfaceSpeed& s) { return s.name == n; });
  };
  for (const auto& name : names) {
    if (listed(name)) continue;
    auto it = values.find(name);
    out.push_back({name, convert(it == values.end() ? 0 : it->second)});
  }
  for (const auto& [name, value] : values)
    if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back({name, convert(value)});
  return out;
}

// The task at one moment (DownloadTask::snapshot): its setup, then its counters and its state, read
// with its progress lock and then its own lock held together (the engine's order), so a state is never
// paired with counters or a digest of another moment. Takes no other lock; throws only std::bad_alloc.
inline DownloadInfo snapshot_download(const DownloadTask& task) { return task.snapshot(); }
// Appends the record's compact JSON to out: the "download-updated" payload and each entry of
// get_state. Members in declaration order, no spaces, numbers in plain decimal, text exactly as
// dump_compact writes it. Throws only std::bad_alloc.
void write_download_info_json(const DownloadInfo& info, std::string& out);
// Appends text as a JSON string, byte for byte what dump_compact writes for it.
void append_json_string(std::string_view text, std::string& out);
// Compact JSON for anything the engine writes; invalid UTF-8 is replaced instead of throwing.
std::string dump_compact(const nlohmann::ordered_json& j);
void emit_download_updated(const DownloadTask& task, const AppHandle& app);

}  // namespace quilvo
