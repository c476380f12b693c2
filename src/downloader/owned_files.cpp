#include "downloader/owned_files.h"

#include <map>

#include "downloader/file_naming.h"

namespace quilvo {

namespace {

std::string destination_key(const DownloadTask& task) { return path_text(used_path_of(task.dest_path)); }

}  // namespace

DeletableFiles deletable_files(const DownloadTask& task, bool shared) {
  if (shared) return {.task_state = !task.imported};
  if (!task.imported) return {.task_state = true, .sidecar = true, .part_files = true, .destination = true};
  return {.sidecar = true, .part_files = task.ran_here()};
}

std::set<std::string> shared_destinations(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
  std::map<std::string, std::size_t> seen;
  for (const auto& task : tasks) ++seen[destination_key(*task)];
  std::set<std::string> shared;
  for (auto& [key, count] : seen)
    if (count > 1) shared.insert(key);
  return shared;
}

bool has_shared_destination(const std::set<std::string>& shared, const DownloadTask& task) {
  return !shared.empty() && shared.contains(destination_key(task));
}

bool destination_shared(const DownloadManager& manager, const DownloadTask& task) {
  const std::string key = destination_key(task);
  for (const auto& other : manager.list_tasks())
    if (other.get() != &task && destination_key(*other) == key) return true;
  return false;
}

}  // namespace quilvo
