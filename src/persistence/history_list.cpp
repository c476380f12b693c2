/*
 * Keeps the history entries in memory and mirrors the whole list to disk. A change is made under
 * mu_, takes the next version number, releases mu_ and hands that number to write_through, which
 * skips the write when an earlier one covered it. Lookups take mu_ alone, so they do not wait for
 * the disk. At start, load_history reads the file or rebuilds the entries from saved records, and
 * the file state it gives decides whether later writes may replace what is there.
 */
#include "persistence/history_list.h"

#include <algorithm>

#include "persistence/json_file.h"
#include "persistence/record_search.h"

namespace quilvo {
namespace {

void write_history_file(const std::filesystem::path& file, const std::vector<HistoryEntry>& entries) {
  if (auto text = write_history_json(entries)) atomic_write_json(file, *text, FolderAccess::OwnerOnly);
}

}  // namespace

HistoryList::HistoryList(const std::filesystem::path& data_dir, std::vector<HistoryEntry> entries, HistoryFile file)
    : file_(data_dir / kHistoryFileName), file_state_(file), entries_(std::move(entries)) {}

std::uint64_t HistoryList::put_locked(HistoryEntry entry) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == entry.id; });
  if (it != entries_.end()) *it = std::move(entry);
  else entries_.push_back(std::move(entry));
  return ++version_;
}

void HistoryList::put(HistoryEntry entry) {
  std::uint64_t v = 0;
  {
    std::lock_guard lk(mu_);
    v = put_locked(std::move(entry));
  }
  write_through(v);
}

void HistoryList::refresh(std::vector<HistoryEntry> entries) {
  std::uint64_t v = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& entry : entries) {
      // Looked up here first because put_locked would append an entry whose id is not listed. v
      // ends as the last version given: three changes from version 7 leave 10, and one write
      // covers them.
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == entry.id; });
      if (it != entries_.end() && *it != entry) v = put_locked(std::move(entry));
    }
  }
  if (v != 0) write_through(v);
}

bool HistoryList::remove(std::string_view id) {
  std::uint64_t v = 0;
  {
    std::lock_guard lk(mu_);
    // A rebuilt list can hold one id twice; both go as a single change.
    const auto removed = std::erase_if(entries_, [&](const HistoryEntry& e) { return e.id == id; });
    if (removed == 0) return false;
    v = ++version_;
  }
  write_through(v);
  return true;
}

std::size_t HistoryList::catch_up(const std::vector<PersistedDownload>& records) {
  std::size_t changed = 0;
  std::uint64_t v = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& record : records) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) {
        return e.id == record.id && e.dest_path == record.dest_path;
      });
      // Once copied, the entry has the record's state and completion time, so the same record no
      // longer counts as newer.
      if (it == entries_.end() || !entry_behind_record(*it, record)) continue;
      *it = history_entry_from_persisted(PersistedDownload(record));
      ++changed;
    }
    if (changed == 0) return 0;
    v = ++version_;
  }
  write_through(v);
  return changed;
}

void HistoryList::write_through(std::uint64_t v) {
  std::lock_guard w(write_mu_);
  // A write that started after this change took it in: the file already holds it.
  if (written_ >= v) return;
  switch (file_state_) {
    case HistoryFile::Replaceable: break;
    case HistoryFile::KeptUnreadable:
      // Looked at again only while it is in the way: a history of the program's own is not read back
      // before each of its writes.
      if (!clear_to_replace<std::vector<HistoryEntry>>(file_, kMaxHistoryFileBytes, history_from_text)) return;
      file_state_ = HistoryFile::Replaceable;
      break;
  }
  std::optional<std::string> text;
  {
    // Text and version are taken under one hold of mu_, so they belong together. If changes 5 and
    // 6 both wait for write_mu_, the first in writes the list at version 6 and the second returns,
    // as 6 >= 6.
    std::lock_guard lk(mu_);
    text = write_history_json(entries_);
    v = version_;
  }
  if (text) atomic_write_json(file_, *text, FolderAccess::OwnerOnly);
  written_ = v;
}

std::vector<HistoryEntry> HistoryList::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

std::optional<HistoryEntry> HistoryList::find(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == id; });
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

bool entry_behind_record(const HistoryEntry& entry, const PersistedDownload& record) noexcept {
  // With 200 in the record, an entry with 150 or none is behind; one with 200 or more is judged by
  // its state alone.
  if (record.completed_at && (!entry.completed_at || *entry.completed_at < *record.completed_at)) return true;
  return (entry.state == "queued" || entry.state == "running") && record.state != entry.state;
}

LoadedHistory load_history(const std::filesystem::path& data_dir, const std::filesystem::path& download_dir,
                           RecordsFound* found) {
  const auto file = data_dir / kHistoryFileName;
  auto read = read_record_as<std::vector<HistoryEntry>>(file, kMaxHistoryFileBytes, history_from_text);
  if (read.ok() && *read) return {std::move(**read)};
  auto task_states = load_task_state_files(data_dir);
  auto completed_sidecars = find_completed_sidecars(download_dir);
  std::vector<HistoryEntry> rebuilt;
  rebuilt.reserve(task_states.size() + completed_sidecars.size());
  // Copied, because the records themselves are handed on through found below.
  for (const auto& r : task_states) rebuilt.push_back(history_entry_from_persisted(PersistedDownload(r)));
  for (const auto& r : completed_sidecars) rebuilt.push_back(history_entry_from_persisted(PersistedDownload(r)));
  // A file that did not read is the user's history all the same: it is kept, never written over.
  HistoryFile state = HistoryFile::Replaceable;
  // An absent file also reads as ok, with no value: nothing is set aside and the rebuilt list is
  // written at once.
  if (read.ok() || set_aside_unreadable(file, read.error())) write_history_file(file, rebuilt);
  else state = HistoryFile::KeptUnreadable;
  if (found != nullptr) *found = {std::move(task_states), std::move(completed_sidecars)};
  return {std::move(rebuilt), state};
}

}  // namespace quilvo
