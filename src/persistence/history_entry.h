#pragma once
// One download in the history, and the text of "history.json": a compact array of these records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/json_codec.h"
#include "persistence/persisted_download.h"

namespace quilvo {

struct HistoryEntry {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  std::uint64_t segments = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::vector<std::string> interfaces;
  std::optional<std::uint64_t> total;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;
  std::optional<bool> hash_valid;
  std::string state;  // a state name, kept as given
  std::optional<std::string> error;
  std::vector<std::string> src_ips;
  bool range_fallback = false;

  bool operator==(const HistoryEntry&) const = default;
};

template <>
struct RecordFields<HistoryEntry> {
  using H = HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  // The array form carries everything through `state`; `total` must be there, null or not.
  static constexpr std::size_t min_positions = 16;
  static constexpr auto fields = std::tuple{
      required_key("id", &H::id),
      required_key("url", &H::url),
      required_key("filename", &H::filename),
      required_key("dest_path", &H::dest_path),
      required_key("segments", &H::segments),
      key("max_connections", &H::max_connections),
      key("max_speed_kbps", &H::max_speed_kbps),
      key("interface", &H::interface),
      key("interfaces", &H::interfaces),
      key("total", &H::total),
      required_key("created_at", &H::created_at),
      key("completed_at", &H::completed_at),
      key("sha256", &H::sha256),
      key("expected_sha256", &H::expected_sha256),
      key("hash_valid", &H::hash_valid),
      required_key("state", &H::state),
      key("error", &H::error),
      key("src_ips", &H::src_ips),
      key("range_fallback", &H::range_fallback),
  };
};

// The history as compact JSON; std::nullopt only when memory runs out. Also the answer of the history
// command.
std::optional<std::string> write_history_json(const std::vector<HistoryEntry>& entries) noexcept;

// Reads "history.json": an array whose every element is an entry (object or array form); one bad
// element refuses the whole text. Never throws.
Decoded<std::vector<HistoryEntry>> history_from_text(std::string_view text) noexcept;

// The history's picture of a saved record: the same-named fields, no error text.
HistoryEntry history_entry_from_persisted(PersistedDownload&& record);

}  // namespace quilvo
