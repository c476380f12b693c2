#include "commands/history_commands.h"

#include <algorithm>

#include "downloader/add_download.h"
#include "downloader/file_naming.h"

namespace quilvo {

namespace {

const Error kNotInHistory{"la entrada no está en el historial"};

// The folder the download was asked for. Every download gets a folder of its own inside the folder
// asked for, so that one is the folder above the file's when the file's folder is named like a
// download folder; a fresh addition there then gets a fresh folder of its own beside the old one
// instead of one inside it. Any other destination keeps the folder that holds the file. None when
// the path names a bare file.
std::optional<std::string> requested_folder(const std::filesystem::path& dest_path) {
  std::filesystem::path folder = dest_path.parent_path();
  if (folder.has_relative_path() && is_download_folder_name(folder.filename().native(), dest_path.filename().native()))
    folder = folder.parent_path();
  if (folder.empty()) return std::nullopt;
  return folder.native();
}

// The request the entry's download was made with, as the page would send it again: the same address,
// options, name and folder. What the download became (size, digest, state, times) stays behind with
// the old entry.
NewDownloadMeta request_of(const HistoryEntry& entry) {
  NewDownloadMeta meta;
  meta.url = entry.url;
  meta.segments = entry.segments;
  meta.connections = entry.max_connections;
  meta.max_speed_kbps = entry.max_speed_kbps;
  meta.interfaces = entry.interfaces;
  meta.interface = entry.interface;
  meta.filename = entry.filename;
  meta.dest_dir = requested_folder(entry.dest_path);
  meta.expected_sha256 = entry.expected_sha256;
  return meta;
}

}  // namespace

std::vector<HistoryEntry> get_history(const HistoryList& history) {
  std::vector<HistoryEntry> entries = history.entries();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.created_at > b.created_at; });
  return entries;
}

Result<Unit> remove_history(HistoryList& history, const std::string& id) {
  if (!history.remove(id)) return kNotInHistory;
  return Unit{};
}

Result<std::string> redownload(DownloadManager& manager, const HistoryList& history, const std::string& id) {
  // A copy: the addition puts the new download's entry into the same list.
  const std::optional<HistoryEntry> entry = history.find(id);
  if (!entry) return kNotInHistory;
  return add_download(manager, request_of(*entry));
}

}  // namespace quilvo
