#include "downloader/download_manager.h"

#include <chrono>

#include "downloader/net_interfaces.h"

namespace quilvo {

void AppHandle::emit(std::string_view name, std::string payload) const {
  if (manager != nullptr) manager->events().emit(name, std::move(payload));
}

std::uint64_t unix_seconds_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::vector<std::string> current_interfaces(const DownloadTask& task) {
  std::lock_guard lk(task.mu);
  return task.interface_override ? *task.interface_override : task.interfaces;
}

DownloadManager::DownloadManager(ManagerOptions options)
    : download_dir(std::move(options.download_dir)),
      data_dir(std::move(options.data_dir)),
      limiter(std::make_shared<SpeedLimiter>(kbps_to_rate(options.settings.max_speed_kbps))),
      trust(std::move(options.trust)),
      stall_timeout(options.stall_timeout),
      settings(std::move(options.settings)),
      events_(options.events ? std::move(options.events) : std::make_shared<NullEventSink>()),
      persistence_(options.persistence ? std::move(options.persistence) : std::make_shared<NullTaskPersistence>()),
      list_interfaces_(options.list_interfaces ? std::move(options.list_interfaces)
                                               : std::function<std::vector<NetInterface>()>(list_system_interfaces)) {
  ensure_curl_initialised();
}

DownloadManager::~DownloadManager() { shutdown(); }

void DownloadManager::shutdown() {
  {
    std::lock_guard lk(tasks_mu);
    for (auto& [id, task] : tasks) {
      std::lock_guard tlk(task->mu);
      if (task->worker) task->worker->abort();
      if (task->cancel_token) task->cancel_token->request_stop();
    }
  }
  jobs_.join_all();
}

std::vector<NetInterface> DownloadManager::list_interfaces() const { return list_interfaces_(); }

std::shared_ptr<DownloadTask> DownloadManager::find_task(const std::string& id) {
  std::lock_guard lk(tasks_mu);
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

std::optional<ProxyConfig> DownloadManager::proxy_copy() {
  std::shared_lock lk(proxy_mu);
  return proxy;
}

AppSettings DownloadManager::settings_copy() {
  std::shared_lock lk(settings_mu);
  return settings;
}

Result<std::shared_ptr<DownloadTask>> get_task(DownloadManager& manager, const std::string& id) {
  auto t = manager.find_task(id);
  if (!t) return Result<std::shared_ptr<DownloadTask>>::failure("descarga no encontrada");
  return Result<std::shared_ptr<DownloadTask>>::success(std::move(t));
}

}  // namespace quilvo
