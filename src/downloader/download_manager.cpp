/*
 * Keeps the downloads by id, the reserved destinations, the proxy, the settings and the background
 * jobs, each group behind its own lock. Restored downloads come in through register_tasks, which
 * reserves their destinations before it fills the table. Lookups hand out shared pointers, so a
 * task taken from the table stays alive for whoever still holds it. Teardown has a fixed order:
 * background jobs end first, then each task is told to stop, then the job threads are joined.
 */
#include "downloader/download_manager.h"

#include <chrono>

#include "downloader/file_naming.h"
#include "downloader/net_interfaces.h"

namespace quilvo {

std::uint64_t unix_seconds_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count; cast straight to unsigned, -5 would become a
  // huge time in the future.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::vector<std::string> current_interfaces(const DownloadTask& task) {
  std::lock_guard lk(task.mu);
  return task.interface_override ? *task.interface_override : task.interfaces;
}

// A null event sink, persistence or interface lister is replaced by a default here, so the
// accessors can dereference them without a check.
DownloadManager::DownloadManager(ManagerOptions options)
    : home_dir(std::move(options.home_dir)),
      download_dir(std::move(options.download_dir)),
      data_dir(std::move(options.data_dir)),
      limiter(std::make_shared<SpeedLimiter>(kbps_to_rate(options.settings.max_speed_kbps))),
      trust(std::move(options.trust)),
      stall_timeout(options.stall_timeout),
      cancel_wait(options.cancel_wait),
      events_(options.events ? std::move(options.events) : std::make_shared<NullEventSink>()),
      persistence_(options.persistence ? std::move(options.persistence) : std::make_shared<NullTaskPersistence>()),
      list_interfaces_(options.list_interfaces ? std::move(options.list_interfaces)
                                               : std::function<std::vector<NetInterface>()>(list_system_interfaces)),
      settings_(std::move(options.settings)),
      jobs_(std::move(options.start_thread), std::move(options.when_idle)) {
  ensure_curl_initialised();
}

DownloadManager::~DownloadManager() { shutdown(); }

// Can run twice, since the destructor calls it too: the stop requests are then already made and
// the jobs already over.
void DownloadManager::shutdown() {
  // Background jobs first: one still running could resume a download after the runs were stopped.
  std::vector<std::shared_ptr<JobHandle>> background;
  {
    std::lock_guard lk(background_mu_);
    background_stop_.request_stop();
    // Copied so that the waiting happens without the lock; a background job that itself calls
    // start_background_job would otherwise block on it for ever.
    background = background_;
  }
  for (const auto& job : background) job->wait();
  {
    std::lock_guard lk(tasks_mu_);
    for (auto& [id, task] : tasks_) task->stop_for_shutdown();
  }
  // Joined only after the table lock is released, so a run that looks something up in the table
  // while winding down can still finish.
  jobs_.join_all();
}

std::vector<NetInterface> DownloadManager::list_interfaces() const { return list_interfaces_(); }

std::optional<ProxyConfig> DownloadManager::proxy() const {
  std::shared_lock lk(proxy_mu_);
  return proxy_;
}

void DownloadManager::set_proxy(std::optional<ProxyConfig> proxy) {
  std::unique_lock lk(proxy_mu_);
  proxy_ = std::move(proxy);
}

AppSettings DownloadManager::settings() const {
  std::shared_lock lk(settings_mu_);
  return settings_;
}

void DownloadManager::set_settings(AppSettings settings) {
  std::unique_lock lk(settings_mu_);
  settings_ = std::move(settings);
}

std::shared_ptr<DownloadTask> DownloadManager::find_task(const std::string& id) const {
  std::lock_guard lk(tasks_mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

void DownloadManager::insert_task(std::shared_ptr<DownloadTask> task) {
  std::lock_guard lk(tasks_mu_);
  task->registration = ++registrations_;
  const std::string id = task->id;
  tasks_[id] = std::move(task);
}

bool DownloadManager::remove_registered(const std::shared_ptr<DownloadTask>& task) {
  std::lock_guard lk(tasks_mu_);
  auto it = tasks_.find(task->id);
  // Compares the pointer, not just the id: a caller holding a task that has since been replaced
  // must not take out its successor.
  if (it == tasks_.end() || it->second != task) return false;
  tasks_.erase(it);
  return true;
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::list_tasks() const {
  std::lock_guard lk(tasks_mu_);
  std::vector<std::shared_ptr<DownloadTask>> out;
  out.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) out.push_back(task);
  return out;
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::register_tasks(
    const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
  std::vector<std::shared_ptr<DownloadTask>> set_aside;
  if (tasks.empty()) return set_aside;
  {
    std::lock_guard lk(used_paths_mu_);
    // Reserves for the whole batch, including tasks the loop below leaves out.
    for (const auto& task : tasks) used_paths_.insert(path_text(used_path_of(task->dest_path)));
  }
  std::lock_guard lk(tasks_mu_);
  for (const auto& task : tasks) {
    // Creates an empty slot for a new id. Both `continue` paths lie inside the check for an
    // occupied slot, so no null pointer is ever left in the table.
    std::shared_ptr<DownloadTask>& slot = tasks_[task->id];
    if (slot) {
      // A download whose run is under way stays: replaced, its run would go on where no pause,
      // cancel or shutdown could reach it.
      const auto run = latest_run(*slot);
      if (run && !run->done()) continue;
      // A record found in Downloads is readable, and so copyable, by anyone who can read that
      // folder: it never takes the place of a download of the program's own.
      if (task->imported && !slot->imported) {
        set_aside.push_back(task);
        continue;
      }
      // Only an imported task that gives way to an own one is reported. Between two of the same
      // kind the later one wins silently, also within one batch.
      if (slot->imported && !task->imported) set_aside.push_back(slot);
    }
    task->registration = ++registrations_;
    slot = task;
  }
  return set_aside;
}

void DownloadManager::with_tasks_held(
    const std::function<void(const std::vector<std::shared_ptr<DownloadTask>>&)>& use) {
  std::lock_guard lk(tasks_mu_);
  std::vector<std::shared_ptr<DownloadTask>> all;
  all.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) all.push_back(task);
  use(all);
}

Result<std::shared_ptr<JobHandle>> DownloadManager::start_background_job(std::function<void(std::stop_token)> job) {
  // Held across the spawn: shutdown either sees this job in the list or refuses it here.
  std::lock_guard lk(background_mu_);
  if (background_stop_.stop_requested()) return Error{"el gestor se está cerrando"};
  auto spawned = jobs_.spawn([job = std::move(job), stop = background_stop_.get_token()](const JobHandle&) {
    try {
      job(stop);
    } catch (...) {
      // A start-up job that fails leaves the program running without what it would have brought.
    }
  });
  // Handles stay listed after their job ends.
  if (spawned.ok()) background_.push_back(*spawned);
  return spawned;
}

std::filesystem::path DownloadManager::reserve_first_free(const DestinationChooser& choose) {
  std::lock_guard lk(used_paths_mu_);
  // The test and the insertion below share one lock, so two additions cannot both find the same
  // name free. If `choose` throws, nothing is reserved.
  std::filesystem::path dest = choose([&](const std::filesystem::path& p) { return name_is_free(used_paths_, p); });
  used_paths_.insert(path_text(used_path_of(dest)));
  return dest;
}

void DownloadManager::release_path(const std::filesystem::path& dest_path) {
  std::lock_guard lk(used_paths_mu_);
  // Must derive the key exactly as the reservation did, or the entry would stay and keep the name
  // taken.
  used_paths_.erase(path_text(used_path_of(dest_path)));
}

void DownloadManager::set_auto_resume_notice(std::vector<std::string> names) {
  std::lock_guard lk(notice_mu_);
  auto_resume_notice_ = std::move(names);
}

std::vector<std::string> DownloadManager::take_auto_resume_notice() {
  std::lock_guard lk(notice_mu_);
  return std::exchange(auto_resume_notice_, {});
}

std::shared_ptr<JobHandle> latest_run(const DownloadTask& task) { return task.latest_run(); }

bool wait_closing_runs(const DownloadManager& manager, std::chrono::steady_clock::time_point deadline) {
  bool found = false;
  for (const auto& task : manager.list_tasks()) {
    const std::shared_ptr<JobHandle> run = task->closing_run();
    if (!run) continue;
    found = true;
    // The deadline is shared, not given afresh to each run: with 1000 ms left, a first run that
    // takes 700 leaves 300 for the next. Once it has passed, the difference is negative and is
    // raised to zero, so later runs are still counted as found but not waited for.
    run->wait_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  }
  return found;
}

Result<std::shared_ptr<DownloadTask>> get_task(DownloadManager& manager, const std::string& id) {
  auto t = manager.find_task(id);
  if (!t) return kDownloadNotFound;
  return t;
}

}  // namespace quilvo
