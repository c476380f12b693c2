#pragma once
// The history: every download the program has registered, in the order each was first put, mirrored in
// "history.json" in the data folder. FilePersistence holds the one HistoryList of the program.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "persistence/history_entry.h"

namespace quilvo {

inline constexpr std::string_view kHistoryFileName = "history.json";
// A history file larger than this is not read, and the history is rebuilt from the saved records.
inline constexpr std::size_t kMaxHistoryFileBytes = std::size_t{256} << 20;

class HistoryList {
 public:
  // `entries` is what load_history gave at start; nothing is written here.
  HistoryList(const std::filesystem::path& data_dir, std::vector<HistoryEntry> entries);
  HistoryList(const HistoryList&) = delete;
  HistoryList& operator=(const HistoryList&) = delete;

  // One download's current picture: replaces the first entry with its id in place, or appends it at the
  // end; then rewrites the file while still holding the list, so that the file never mixes two updates
  // and the last writer's file holds every update before it. Blocks on the write; reports nothing.
  void put(HistoryEntry entry);
  // Removes every entry with this id and rewrites the file; false, with nothing written, when none had it.
  bool remove(std::string_view id);
  // Copies, for the history commands.
  std::vector<HistoryEntry> entries() const;
  std::optional<HistoryEntry> find(std::string_view id) const;

 private:
  void write_file() const;  // with mu_ held

  const std::filesystem::path file_;
  // Guards entries_ and every write of file_. Callers take it only after releasing every lock of a
  // download, and nothing is locked under it.
  mutable std::mutex mu_;
  std::vector<HistoryEntry> entries_;
};

// The saved records a history rebuild has read, handed on so that the start-up jobs do not list and
// read them a second time; each stays none when "history.json" was taken as written.
struct RecordsFound {
  std::optional<std::vector<PersistedDownload>> task_states;         // load_task_state_files(data_dir)
  std::optional<std::vector<PersistedDownload>> completed_sidecars;  // find_completed_sidecars(download_dir)
};

// Start-up: the entries of "history.json" exactly as written. When the file is missing, unreadable, too
// large or refused, the history is rebuilt from the task state files of `data_dir` and then the completed
// sidecar records under `download_dir`, in the order found (a download in both is listed twice), and
// written, "[]" included; with `found` given, the records read for that are left there as well. A file
// that is there but does not read (read_record_file's reasons, or the reader's refusal) is first set
// aside whole as "history.json.unreadable" (set_aside_unreadable, which says why on standard error);
// when it cannot be moved, the rebuilt history is not written over it. Never fails.
std::vector<HistoryEntry> load_history(const std::filesystem::path& data_dir, const std::filesystem::path& download_dir,
                                       RecordsFound* found = nullptr);

}  // namespace quilvo
