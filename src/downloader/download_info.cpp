#include "downloader/download_info.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "downloader/file_naming.h"

namespace quilvo {

using ojson = nlohmann::ordered_json;

namespace {

// Text a JSON string holds as it is: printable ASCII (DEL included, as nlohmann leaves it) with no
// quote and no backslash. Ids, URLs, paths, digests and addresses nearly always are, and one scan
// tells.
bool plain_json_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
}

void put(std::string_view text, std::string& out) { append_json_string(text, out); }

void put(std::uint64_t n, std::string& out) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void put(bool b, std::string& out) { out += b ? "true" : "false"; }

void put(const IfaceSpeed& s, std::string& out) {
  out += "{\"name\":";
  put(s.name, out);
  out += ",\"speed_bps\":";
  put(s.speed_bps, out);
  out += '}';
}

template <typename T>
void put(const std::optional<T>& v, std::string& out) {
  if (v) put(*v, out);
  else out += "null";
}

template <typename T>
void put(const std::vector<T>& list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    put(list[i], out);
  }
  out += ']';
}

// The key's text with the separator before it, then the value.
template <typename T>
void member(std::string_view key_text, const T& value, std::string& out) {
  out += key_text;
  put(value, out);
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  // Anything else goes through nlohmann, so its escapes and its U+FFFD for bytes that are not UTF-8
  // stay the one rule for every text the program writes.
  if (!plain_json_text(text)) {
    out += dump_compact(ojson(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string dump_compact(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

void write_download_info_json(const DownloadInfo& i, std::string& out) {
  // Written member by member, in the order the page reads them, with no JSON tree in between:
  // get_state writes a thousand of these into one answer.
  member("{\"id\":", i.id, out);
  member(",\"url\":", i.url, out);
  member(",\"filename\":", i.filename, out);
  member(",\"dest_path\":", path_text(i.dest_path), out);
  member(",\"total\":", i.total, out);
  member(",\"received\":", i.received, out);
  member(",\"speed_bps\":", i.speed_bps, out);
  member(",\"segments\":", i.segments, out);
  member(",\"connections\":", i.connections, out);
  member(",\"max_connections\":", i.max_connections, out);
  member(",\"max_speed_kbps\":", i.max_speed_kbps, out);
  member(",\"interface\":", i.interface, out);
  member(",\"bound_iface\":", i.bound_iface, out);
  member(",\"bound_ifaces\":", i.bound_ifaces, out);
  member(",\"seg_progress\":", i.seg_progress, out);
  member(",\"state\":", state_name(i.state), out);
  member(",\"error\":", i.error, out);
  member(",\"created_at\":", i.created_at, out);
  member(",\"completed_at\":", i.completed_at, out);
  member(",\"sha256\":", i.sha256, out);
  member(",\"expected_sha256\":", i.expected_sha256, out);
  member(",\"hash_valid\":", i.hash_valid, out);
  member(",\"hashing\":", i.hashing, out);
  member(",\"src_ips\":", i.src_ips, out);
  member(",\"iface_speeds\":", i.iface_speeds, out);
  member(",\"iface_avg_speeds\":", i.iface_avg_speeds, out);
  member(",\"range_fallback\":", i.range_fallback, out);
  out += '}';
}

void emit_download_updated(const DownloadTask& task, const AppHandle& app) {
  try {
    std::string text;
    text.reserve(1024);
    write_download_info_json(snapshot_download(task), text);
    app.emit("download-updated", std::move(text));
  } catch (...) {
    // A lost event leaves the page one update behind; the next one carries the whole record again.
  }
}

}  // namespace quilvo
