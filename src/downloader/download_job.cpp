#include "downloader/download_job.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "downloader/download_info.h"
#include "downloader/file_digest.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "downloader/ftp_transfer.h"
#include "downloader/net_interfaces.h"
#include "downloader/part_files.h"
#include "downloader/progress_sampler.h"

namespace quilvo {

namespace {

std::string lower_trim(const std::string& s) {
  std::string t = trim_unicode(s);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

}  // namespace

TransferOutcome http_download_task(const std::shared_ptr<const HttpClient>& client, const TransferContext& ctx,
                                   std::uint64_t segments, std::uint64_t connections) {
  std::vector<ClientPair> list{ClientPair{std::nullopt, client}};
  return download_http(list, ctx, segments, connections);
}

std::vector<ClientPair> build_interface_clients(DownloadManager& manager, const std::vector<std::string>& names) {
  const auto proxy = manager.proxy_copy();
  std::map<std::string, std::vector<std::string>> addresses;
  for (const auto& ni : manager.list_interfaces()) {
    for (const auto& ip : ni.ips)
      if (is_ip_text(ip)) addresses[ni.name].push_back(ip);
  }
  std::vector<ClientPair> out;
  for (const auto& raw : names) {
    const std::string name = trim_unicode(raw);
    auto it = addresses.find(name);
    if (name.empty() || it == addresses.end() || it->second.empty()) continue;
    const auto& ips = it->second;
    auto v4 = std::find_if(ips.begin(), ips.end(), is_ipv4_text);
    const std::string& ip = v4 != ips.end() ? *v4 : ips.front();
    // On Linux an interface's name is its device, and the connection is tied to that device so its
    // traffic leaves by that link whatever the routes say. A name that is no device (a replaced
    // listing naming loopback aliases) binds by its source address alone.
    std::optional<std::string> device;
    if (if_nametoindex(name.c_str()) != 0) device = name;
    auto built = build_http_client(proxy ? &*proxy : nullptr, ip, manager.trust, true, device);
    if (auto* c = std::get_if<0>(&built)) out.push_back(ClientPair{name, *c});
  }
  return out;
}

void run_download_job(const std::shared_ptr<DownloadTask>& task, const JobHandle& self) {
  DownloadManager& manager = *task->app.manager;
  TransferProgress& progress = *task->progress;

  // 1. The run's token.
  std::stop_source run_token;
  {
    std::lock_guard lk(task->mu);
    if (!task->cancel_token) {
      std::fprintf(stderr, "token must be set before spawning the task\n");
      return;
    }
    run_token = *task->cancel_token;
  }
  if (self.aborted()) return;

  // 3-6. Preparation. The sampler starts after it, so its first tick never counts bytes of an
  // earlier run as moved in this one.
  const bool ftp = is_ftp_url(task->url);
  const std::vector<std::string> ifaces = current_interfaces(*task);
  if (task->dest_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(task->dest_path.parent_path(), ec);
  }
  const std::uint64_t on_disk = ftp ? file_length_or_zero(task->dest_path)
                                    : PartFiles{task->dest_path, task->filename, task->segments}.total_length();
  progress.received.store(on_disk);
  {
    std::lock_guard lk(progress.mu);
    progress.iface_bytes.clear();
    progress.total.reset();
  }
  progress.range_fallback.store(false);
  if (self.aborted()) return;

  // 2. The sampler, with a token of its own.
  std::stop_source sampler_token;
  std::thread sampler([app = task->app, task, st = sampler_token.get_token()] { progress_sampler(app, task, st); });
  auto stop_sampler = [&] {
    if (sampler.joinable()) {
      sampler_token.request_stop();
      sampler.join();
    }
  };

  // 7-8.
  bool cancel_requested;
  {
    std::lock_guard lk(task->mu);
    task->state = DownloadState::Running;
    task->error.reset();
  }
  emit_download_updated(*task, task->app);
  {
    std::lock_guard lk(task->mu);
    cancel_requested = task->stop_reason == StopReason::Cancel;
  }

  // 9-11. The transfer.
  TransferOutcome outcome;
  TransferContext ctx{task->url, task->dest_path, run_token.get_token(), task->progress, task->limiter, cancel_requested};
  if (ftp) {
    try {
      outcome = download_ftp(task->url, task->dest_path, run_token.get_token(), progress, *task->limiter, manager.trust);
    } catch (const std::exception& e) {
      outcome = TransferOutcome::failed(std::string("la tarea FTP se interrumpió: ") + e.what());
    }
  } else {
    std::vector<ClientPair> pairs;
    if (!ifaces.empty()) pairs = build_interface_clients(manager, ifaces);
    if (!pairs.empty()) outcome = download_http(pairs, ctx, task->segments, task->connections);
    else outcome = http_download_task(task->client, ctx, task->segments, task->connections);
  }

  // 12.
  std::optional<StopReason> taken;
  {
    std::lock_guard lk(task->mu);
    taken = task->stop_reason;
    task->stop_reason.reset();
  }
  stop_sampler();
  task->speed_bps.store(0);

  // 13.
  if (outcome.is_stopped()) {
    if (cancel_requested || taken == StopReason::Cancel) {
      PartFiles{task->dest_path, task->filename, task->segments}.remove();
      // A cancelled download's partial file is of no use to anyone: it goes for every protocol.
      remove_quietly(task->dest_path);
      task->set_state(DownloadState::Cancelled);
    } else {
      task->set_state(DownloadState::Paused);
    }
  } else if (outcome.is_failed()) {
    std::lock_guard lk(task->mu);
    task->state = DownloadState::Failed;
    task->error = outcome.error;
  } else {
    // 14-15. Size check.
    std::optional<std::uint64_t> total;
    {
      std::lock_guard lk(progress.mu);
      total = progress.total;
    }
    const std::uint64_t length = file_length_or_zero(task->dest_path);
    if (total && *total != length) {
      {
        std::lock_guard lk(task->mu);
        task->state = DownloadState::Failed;
        task->error = "el archivo final no coincide con el tamaño anunciado: " + std::to_string(length) +
                      " bytes (se esperaban " + std::to_string(*total) + ")";
      }
      emit_download_updated(*task, task->app);
    } else {
      // 16-19. Completion and digest.
      task->set_state(DownloadState::Completed);
      task->hashing.store(true);
      emit_download_updated(*task, task->app);
      std::optional<std::string> digest = outcome.sha256 ? outcome.sha256 : sha256_file(task->dest_path);
      task->hashing.store(false);
      {
        std::lock_guard lk(task->mu);
        task->sha256 = digest;
        if (task->expected_sha256) {
          const std::string expected = lower_trim(*task->expected_sha256);
          const bool verdict = digest && *digest == expected;
          task->hash_valid = verdict;
          if (!verdict) {
            task->state = DownloadState::Failed;
            task->error = "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
                          (digest ? *digest : std::string("(no se pudo calcular)")) + ", se esperaba " + expected;
          }
        }
      }
      emit_download_updated(*task, task->app);
      {
        std::lock_guard lk(task->mu);
        task->completed_at = unix_seconds_now();
      }
      manager.persistence().save_sidecar(*task);
    }
  }

  // 20-24. Tail.
  {
    std::lock_guard lk(task->mu);
    if (task->worker.get() == &self) task->worker.reset();
  }
  manager.persistence().save_task_state(*task);
  emit_download_updated(*task, task->app);
  manager.persistence().append_history(manager, *task);
  if (task->get_state() != DownloadState::Paused) {
    std::lock_guard lk(manager.used_paths_mu);
    manager.used_paths.erase(path_text(used_path_of(task->dest_path)));
  }
}

}  // namespace quilvo
