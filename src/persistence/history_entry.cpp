/*
 * Turns the history list into JSON text and back through the field table of its entry type, and
 * turns a saved download record into an entry, which is how a rebuilt or caught-up history gets
 * its content.
 */
#include "persistence/history_entry.h"

namespace quilvo {

std::optional<std::string> write_history_json(const std::vector<HistoryEntry>& entries) noexcept {
  return encode_json(entries, JsonLayout::Compact);
}

Decoded<std::vector<HistoryEntry>> history_from_text(std::string_view text) noexcept {
  return decode_json<std::vector<HistoryEntry>>(text);
}

// Moves the strings and lists out of the record, so a caller that still needs the record passes a
// copy.
HistoryEntry history_entry_from_persisted(PersistedDownload&& r) {
  HistoryEntry h;
  h.id = std::move(r.id);
  h.url = std::move(r.url);
  h.filename = std::move(r.filename);
  h.dest_path = std::move(r.dest_path);
  h.segments = r.segments;
  h.max_connections = r.max_connections;
  h.max_speed_kbps = r.max_speed_kbps;
  h.interface = std::move(r.interface);
  h.interfaces = std::move(r.interfaces);
  h.total = r.total;
  h.created_at = r.created_at;
  h.completed_at = r.completed_at;
  h.sha256 = std::move(r.sha256);
  h.expected_sha256 = std::move(r.expected_sha256);
  h.hash_valid = r.hash_valid;
  h.state = std::move(r.state);
  h.src_ips = std::move(r.src_ips);
  h.range_fallback = r.range_fallback;
  return h;
}

}  // namespace quilvo
