/*
 * Decides which files of a download may be deleted, and removes its folder once empty. Sharing is
 * answered by one rule in two ways: shared_destinations counts a whole list once for
 * has_shared_destination, while destination_shared walks the registered downloads for a single
 * task. That answer is the `shared` input of deletable_files, whose result gates
 * remove_emptied_folder.
 */
#include "downloader/owned_files.h"

#include <unistd.h>

#include <map>
#include <system_error>

#include "downloader/file_naming.h"

namespace quilvo {

namespace {

std::string destination_key(const DownloadTask& task) { return path_text(used_path_of(task.dest_path)); }

}  // namespace

DeletableFiles deletable_files(const DownloadTask& task, bool shared) {
  // Fields not named stay false, so a shared imported download may delete nothing.
  if (shared) return {.task_state = !task.imported};
  if (!task.imported) return {.task_state = true, .sidecar = true, .part_files = true, .destination = true};
  return {.sidecar = true, .part_files = task.ran_here()};
}

void remove_emptied_folder(const DownloadManager& manager, const DownloadTask& task, const DeletableFiles& may) {
  if (!may.destination) return;
  const std::filesystem::path folder = task.dest_path.parent_path();
  if (!folder.has_relative_path() ||
      !is_download_folder_name(folder.filename().native(), task.dest_path.filename().native()))
    return;
  for (const auto& kept : {manager.download_dir, manager.home_dir}) {
    std::error_code ec;
    // Compares the folders themselves, not their spelling. An error counts as no match and leaves
    // the decision to rmdir.
    if (std::filesystem::equivalent(folder, kept, ec)) return;
  }
  // rmdir deletes nothing but an empty folder, and a link at the folder's name is no folder to it.
  ::rmdir(folder.c_str());
}

SharedDestinations shared_destinations(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> seen;  // own, any
  for (const auto& task : tasks) {
    auto& [own, any] = seen[destination_key(*task)];
    // One own and one imported download on a file give own 1, any 2: only the imported one counts
    // as sharing.
    own += task->imported ? 0 : 1;
    ++any;
  }
  SharedDestinations shared;
  for (auto& [key, count] : seen) {
    if (count.first > 1) shared.by_own.insert(key);
    if (count.second > 1) shared.by_any.insert(key);
  }
  return shared;
}

bool has_shared_destination(const SharedDestinations& shared, const DownloadTask& task) {
  const std::set<std::string>& keys = task.imported ? shared.by_any : shared.by_own;
  return !keys.empty() && keys.contains(destination_key(task));
}

bool destination_shared(const DownloadManager& manager, const DownloadTask& task) {
  const std::string key = destination_key(task);
  // Identity is by address: passing a copy of a registered task would make it match itself.
  for (const auto& other : manager.list_tasks())
    if (other.get() != &task && (task.imported || !other->imported) && destination_key(*other) == key) return true;
  return false;
}

}  // namespace quilvo
