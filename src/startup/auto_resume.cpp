#include "startup/auto_resume.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "downloader/add_download.h"
#include "downloader/stop_wait.h"

namespace quilvo {
namespace {

// The paused downloads of this moment, restored or not, oldest first; equal times keep the
// registry's order. An imported one is started only by the user, whatever its state.
std::vector<std::string> paused_oldest_first(const DownloadManager& manager) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& task : manager.list_tasks())
    if (!task->imported && task->get_state() == DownloadState::Paused) found.emplace_back(task->created_at, task->id);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (auto& [created, id] : found) ids.push_back(std::move(id));
  return ids;
}

std::vector<std::string> file_names_of(const DownloadManager& manager, const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const auto& id : ids)
    if (auto task = manager.find_task(id)) names.push_back(task->filename);
  return names;
}

// True when the resume was accepted; a refusal is written on standard error, the one report of
// the start-up jobs.
bool resume_or_report(DownloadManager& manager, const std::string& id) {
  auto resumed = resume_task(manager, id);
  if (resumed.ok()) return true;
  std::fprintf(stderr, "[auto-resume] %s: %s\n", id.c_str(), resumed.error().c_str());
  return false;
}

// A started download holds its slot until it is gone or has reached a final state.
bool has_finished(const DownloadManager& manager, const std::string& id) {
  auto task = manager.find_task(id);
  return !task || is_final(task->get_state());
}

}  // namespace

void auto_resume(DownloadManager& manager, std::stop_token stop, std::chrono::milliseconds poll) {
  const AppSettings settings = manager.settings();
  if (!settings.resume_on_start) return;
  const std::vector<std::string> order = paused_oldest_first(manager);
  if (order.empty()) return;
  manager.set_auto_resume_notice(file_names_of(manager, order));

  if (settings.max_auto_resume == 0) {
    for (const auto& id : order) {
      if (stop.stop_requested()) return;
      resume_or_report(manager, id);
    }
    return;
  }
  // Candidates before `next` have been started; `finished` marks those that no longer hold a slot.
  std::size_t next = 0;
  std::vector<bool> finished(order.size(), false);
  std::uint64_t unfinished = 0;
  while (!stop.stop_requested()) {
    for (std::size_t i = 0; i < next; ++i) {
      if (finished[i] || !has_finished(manager, order[i])) continue;
      finished[i] = true;
      --unfinished;
    }
    const bool slot_free = unfinished < settings.max_auto_resume;
    if (slot_free && next < order.size()) {
      if (resume_or_report(manager, order[next])) ++unfinished;
      else finished[next] = true;
      ++next;
      continue;
    }
    if (next == order.size() && unfinished == 0) return;
    if (sleep_unless_stopped(poll, stop)) return;
  }
}

}  // namespace quilvo
