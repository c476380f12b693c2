#pragma once
// The history: every download the program has registered, in the order each was first put, mirrored in
// "history.json" in the data folder. FilePersistence holds the one HistoryList of the program.
#include <cstddef>
#include <cstdint>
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

// What stands at "history.json" for the writes of the list.
enum class HistoryFile {
  Replaceable,     // nothing, a history read as written, or the program's own write: each write replaces it
  KeptUnreadable,  // a file that did not read and could not be set aside: never written over (below)
};

class HistoryList {
 public:
  // `entries` and `file` are what load_history gave at start; nothing is written here.
  HistoryList(const std::filesystem::path& data_dir, std::vector<HistoryEntry> entries,
              HistoryFile file = HistoryFile::Replaceable);
  HistoryList(const HistoryList&) = delete;
  HistoryList& operator=(const HistoryList&) = delete;

  // One download's current picture: replaces the first entry with its id in place, or appends it at the
  // end; then makes sure the file holds it. Blocks until a write of the whole list made after this update
  // is done (its own, or one that another caller started meanwhile and that took this update in); reports
  // nothing. So the file never mixes two updates, and updates that come in while a write is under way
  // share the next write instead of queueing one each. While the file is KeptUnreadable, each write first
  // looks at it again and sets it aside (set_aside_unreadable) when it still does not read; when that
  // fails nothing is written, and standard error says why at every such write.
  void put(HistoryEntry entry);
  // The pictures of downloads already listed, each replacing its entry where it differs; a download with no
  // entry gets none. One write when any entry changed, as put.
  void refresh(std::vector<HistoryEntry> entries);
  // Removes every entry with this id and rewrites the file; false, with nothing written, when none had it.
  bool remove(std::string_view id);
  // Brings entries a crash left behind in line with their downloads' records: an entry whose record has the
  // same id and destination and is newer (entry_behind_record) takes the record's picture, in place. One
  // write when any entry changed; gives how many did.
  std::size_t catch_up(const std::vector<PersistedDownload>& records);
  // Copies, for the history commands.
  std::vector<HistoryEntry> entries() const;
  std::optional<HistoryEntry> find(std::string_view id) const;

 private:
  // Replaces or appends, with mu_ held; gives the new version.
  std::uint64_t put_locked(HistoryEntry entry);
  // Writes the list unless a write already done holds version `v`, or the file may not be written over.
  void write_through(std::uint64_t v);

  const std::filesystem::path file_;
  // Guards the writes of file_, written_ and file_state_; taken before mu_, never under it. Callers take
  // it only after releasing every lock of a download.
  std::mutex write_mu_;
  std::uint64_t written_ = 0;  // the version the last write held
  HistoryFile file_state_;
  // Guards entries_ and version_ (one more for each change); nothing is locked under it.
  mutable std::mutex mu_;
  std::vector<HistoryEntry> entries_;
  std::uint64_t version_ = 0;
};

// Whether a history entry is behind the download's record of the same id: the record holds a completion
// the entry does not (none, or an earlier one), or the entry still says "queued" or "running" (a run's end
// writes the entry after the records, so a crash can leave it at the registration's "queued") while the
// record says something else. An entry may say more than its record (a failure's text, which a record
// saved "paused" does not keep): it is never behind for that.
bool entry_behind_record(const HistoryEntry& entry, const PersistedDownload& record) noexcept;

// The saved records a history rebuild has read, handed on so that the start-up jobs do not list and
// read them a second time; each stays none when "history.json" was taken as written.
struct RecordsFound {
  std::optional<std::vector<PersistedDownload>> task_states;         // load_task_state_files(data_dir)
  std::optional<std::vector<PersistedDownload>> completed_sidecars;  // find_completed_sidecars(download_dir)
};

struct LoadedHistory {
  std::vector<HistoryEntry> entries;
  HistoryFile file = HistoryFile::Replaceable;
};

// Start-up: the entries of "history.json" exactly as written. When the file is missing, unreadable, too
// large or refused, the history is rebuilt from the task state files of `data_dir` and then the completed
// sidecar records under `download_dir`, in the order found (a download in both is listed twice), and
// written, "[]" included; with `found` given, the records read for that are left there as well. A file
// that is there but does not read (read_record_file's reasons, or the reader's refusal) is first set
// aside whole as "history.json.unreadable" (set_aside_unreadable, which says why on standard error);
// when it cannot be moved, the rebuilt history is not written over it, and the file is
// KeptUnreadable for the list's later writes. Never fails.
LoadedHistory load_history(const std::filesystem::path& data_dir, const std::filesystem::path& download_dir,
                           RecordsFound* found = nullptr);

}  // namespace quilvo
