#include "commands/state_commands.h"

#include <algorithm>
#include <new>

#include "downloader/download_info.h"
#include "downloader/file_naming.h"
#include "persistence/json_codec.h"
#include "persistence/json_file.h"
#include "persistence/record_fields.h"
#include "persistence/settings_file.h"

namespace quilvo {

namespace {

constexpr std::uint64_t kMaxConnections = 16;
constexpr std::uint64_t kMaxAutoResume = 16;

template <typename R>
void append_record(const R& record, std::string& out) {
  auto text = encode_json(record, JsonLayout::Compact);
  if (!text) throw std::bad_alloc();
  out += *text;
}

}  // namespace

std::string get_state(DownloadManager& manager) {
  auto tasks = manager.list_tasks();
  // Newest first. `created_at` counts whole seconds, so downloads added within one second are told
  // apart by the order they were registered in. Both are fixed before a task is listed, so the order
  // needs no lock of a download.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    if (a->created_at != b->created_at) return a->created_at > b->created_at;
    return a->registration > b->registration;
  });
  std::string out;
  // About a kilobyte a download, so the text is rarely moved while it grows.
  out.reserve(256 + tasks.size() * 1024);
  out += "{\"downloads\":[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) out += ',';
    write_download_info_json(snapshot_download(*tasks[i]), out);
  }
  out += "],\"proxy\":";
  if (const auto proxy = manager.proxy()) append_record(*proxy, out);
  else out += "null";
  out += ",\"settings\":";
  append_record(manager.settings(), out);
  out += ",\"default_dir\":";
  append_json_string(path_text(manager.download_dir), out);
  out += '}';
  return out;
}

AppSettings clamped_settings(AppSettings s) {
  s.max_connections = std::clamp<std::uint64_t>(s.max_connections, 1, kMaxConnections);
  s.max_auto_resume = std::min(s.max_auto_resume, kMaxAutoResume);
  if (s.interface) {
    std::string name = trim_unicode(*s.interface);
    if (name.empty()) s.interface.reset();
    else s.interface = std::move(name);
  }
  return s;
}

void set_settings(DownloadManager& manager, std::mutex& file_lock, const AppSettings& requested) {
  const AppSettings settings = clamped_settings(requested);
  const auto text = encode_json(settings, JsonLayout::Pretty);
  std::lock_guard lk(file_lock);
  manager.limiter->set_rate(kbps_to_rate(settings.max_speed_kbps));
  manager.set_settings(settings);
  if (text) save_settings_file(manager.data_dir, *text);
}

Result<Unit> set_proxy(DownloadManager& manager, std::optional<ProxyConfig> config) {
  if (config && config->enabled) {
    const bool known_scheme = config->scheme == "http" || config->scheme == "socks5";
    if (!known_scheme || trim_unicode(config->host).empty() || config->port == 0)
      return Error{"configuración de proxy inválida"};
  }
  manager.set_proxy(std::move(config));
  return Unit{};
}

}  // namespace quilvo
