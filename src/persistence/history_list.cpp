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

HistoryList::HistoryList(const std::filesystem::path& data_dir, std::vector<HistoryEntry> entries)
    : file_(data_dir / kHistoryFileName), entries_(std::move(entries)) {}

void HistoryList::put(HistoryEntry entry) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == entry.id; });
  if (it != entries_.end()) *it = std::move(entry);
  else entries_.push_back(std::move(entry));
  write_file();
}

bool HistoryList::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  const auto removed = std::erase_if(entries_, [&](const HistoryEntry& e) { return e.id == id; });
  if (removed == 0) return false;
  write_file();
  return true;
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

void HistoryList::write_file() const { write_history_file(file_, entries_); }

std::vector<HistoryEntry> load_history(const std::filesystem::path& data_dir, const std::filesystem::path& download_dir,
                                       RecordsFound* found) {
  const auto file = data_dir / kHistoryFileName;
  auto read = read_record_as<std::vector<HistoryEntry>>(file, kMaxHistoryFileBytes, history_from_text);
  if (read.ok() && *read) return std::move(**read);
  auto task_states = load_task_state_files(data_dir);
  auto completed_sidecars = find_completed_sidecars(download_dir);
  std::vector<HistoryEntry> rebuilt;
  rebuilt.reserve(task_states.size() + completed_sidecars.size());
  for (const auto& r : task_states) rebuilt.push_back(history_entry_from_persisted(PersistedDownload(r)));
  for (const auto& r : completed_sidecars) rebuilt.push_back(history_entry_from_persisted(PersistedDownload(r)));
  // A file that did not read is the user's history all the same: it is kept, never written over.
  if (read.ok() || set_aside_unreadable(file, read.error())) write_history_file(file, rebuilt);
  if (found != nullptr) *found = {std::move(task_states), std::move(completed_sidecars)};
  return rebuilt;
}

}  // namespace quilvo
