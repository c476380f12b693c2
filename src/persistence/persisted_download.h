#pragma once
// The saved form of one download, as its task state file and its sidecar record hold it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/records.h"
#include "persistence/json_codec.h"
#include "persistence/record_fields.h"

namespace quilvo {

// A plain value: it owns its texts and lists and points at nothing live.
struct PersistedDownload {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  std::uint64_t segments = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::optional<std::string> bound_iface;  // the first of `interfaces`; none when the list is empty
  std::vector<std::string> interfaces;
  std::optional<std::uint64_t> total;
  std::uint64_t created_at = 0;
  std::string state;  // a state name; read as any text
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;
  std::optional<bool> hash_valid;
  std::vector<std::string> src_ips;
  std::vector<std::uint64_t> seg_progress;
  std::vector<IfaceSpeed> iface_avg_speeds;
  bool range_fallback = false;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;

  bool operator==(const PersistedDownload&) const = default;
};

template <>
struct RecordFields<PersistedDownload> {
  using P = PersistedDownload;
  static constexpr std::string_view name = "PersistedDownload";
  // The array form carries everything through `state`; `total` must be there, null or not.
  static constexpr std::size_t min_positions = 13;
  static constexpr auto fields = std::tuple{
      required_key("id", &P::id),
      required_key("url", &P::url),
      required_key("filename", &P::filename),
      required_key("dest_path", &P::dest_path),
      required_key("segments", &P::segments),
      key("max_connections", &P::max_connections),
      key("max_speed_kbps", &P::max_speed_kbps),
      key("interface", &P::interface),
      key("bound_iface", &P::bound_iface),
      key("interfaces", &P::interfaces),
      key("total", &P::total),
      required_key("created_at", &P::created_at),
      required_key("state", &P::state),
      key("completed_at", &P::completed_at),
      key("sha256", &P::sha256),
      key("expected_sha256", &P::expected_sha256),
      key("hash_valid", &P::hash_valid),
      key("src_ips", &P::src_ips),
      key("seg_progress", &P::seg_progress),
      key("iface_avg_speeds", &P::iface_avg_speeds),
      key("range_fallback", &P::range_fallback),
      key("etag", &P::etag),
      key("last_modified", &P::last_modified),
  };
};

// No saved download plans more segments than this; a record asking for more is not one of ours.
inline constexpr std::uint64_t kMaxSavedSegments = kMaxSegments;
// Record files are small; a larger file is not read at all.
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{1} << 20;

// The record as pretty JSON, ready for the atomic write; std::nullopt only when memory runs out.
std::optional<std::string> write_persisted_json(const PersistedDownload& record) noexcept;

// Reads one record by the codec's rules (json_codec.h), object or array form. A record with an address
// longer than kMaxAddressBytes (url_text.h), more than kMaxSavedSegments segments, or seg_progress
// counts that add up past 2^64 - 1, is refused as well.
// Never throws.
Decoded<PersistedDownload> persisted_download_from_text(std::string_view text) noexcept;

// The record as a task state file always holds it: "paused", with no completion time and no digest.
PersistedDownload paused_record(PersistedDownload record);

// A name that can only mean one entry of one folder: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_name(std::string_view name) noexcept;

}  // namespace quilvo
