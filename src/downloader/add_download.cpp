#include "downloader/add_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "downloader/download_job.h"
#include "downloader/file_naming.h"

namespace quilvo {

namespace fs = std::filesystem;

Result<std::shared_ptr<const HttpClient>> client_for_current_proxy(DownloadManager& manager) {
  auto built = build_http_client(
      {.proxy = manager.proxy_copy(), .trust = manager.trust, .stall_timeout = manager.stall_timeout});
  if (auto* err = std::get_if<std::string>(&built)) return Result<std::shared_ptr<const HttpClient>>::failure(*err);
  return Result<std::shared_ptr<const HttpClient>>::success(std::get<0>(std::move(built)));
}

std::vector<std::string> resolve_interfaces(DownloadManager& manager, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto t = trim_unicode(n);
    if (!t.empty()) out.push_back(std::move(t));
  }
  if (!out.empty()) return out;
  const auto settings = manager.settings_copy();
  if (settings.interface) {
    auto t = trim_unicode(*settings.interface);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

bool exists_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Creates the download folder itself. Returns the error text, or none when the folder is new (or
// the name is one we take without testing). A folder that appeared meanwhile is reported as taken.
enum class Create { Made, Taken, Failed };
Create create_download_folder(const fs::path& folder, std::string& err) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0755) == 0) return Create::Made;
  const int e = errno;
  if (e == EEXIST) return Create::Taken;
  err = std::error_code(e, std::generic_category()).message();
  return Create::Failed;
}

}  // namespace

Result<std::string> add_download(DownloadManager& manager, const NewDownloadMeta& request) {
  using R = Result<std::string>;
  // 1-2. Address.
  const std::string trimmed = trim_unicode(request.url);
  if (trimmed.empty()) return R::failure("la URL está vacía");
  const std::string url = normalize_url(trimmed);
  const bool ftp = is_ftp_url(url);

  // 3. Single interface.
  std::optional<std::string> single;
  if (request.interface) {
    auto t = trim_unicode(*request.interface);
    if (!t.empty()) single = std::move(t);
  }

  // 4. Client.
  auto client = client_for_current_proxy(manager);
  if (!client.ok()) return R::failure(client.error);

  // 5-6. Interfaces.
  std::vector<std::string> requested = request.interfaces;
  if (requested.empty() && single) requested.push_back(*single);
  std::vector<std::string> interfaces = resolve_interfaces(manager, requested);

  // 7. File name.
  std::string file_name;
  if (request.filename && !trim_unicode(*request.filename).empty()) file_name = sanitize_file_name(trim_unicode(*request.filename));
  else file_name = file_name_from_url(url);
  file_name = fit_file_name(std::move(file_name));

  // 8-9. Destination folder.
  fs::path dest_dir = manager.download_dir;
  if (request.dest_dir && !trim_unicode(*request.dest_dir).empty()) dest_dir = fs::path(*request.dest_dir);
  if (!dir_exists(dest_dir)) {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return R::failure("no se pudo crear la carpeta: " + ec.message());
  }

  // 10-15. Download folder. The search and the creation of the folder happen under the used-path
  // lock together, so two additions of one name can never end up sharing a folder: a numbered
  // folder is reserved on disk (by creating it) before the lock is released.
  fs::path dest_path;
  {
    std::lock_guard lk(manager.used_paths_mu);
    const fs::path first = dest_dir / file_name;
    const StemExt se = split_stem_ext(first.filename().native());
    std::optional<fs::path> chosen;
    std::string err;
    auto try_take = [&](const fs::path& candidate) -> bool {
      if (!name_is_free(manager.used_paths, candidate) || exists_on_disk(candidate)) return false;
      switch (create_download_folder(candidate, err)) {
        case Create::Made: chosen = candidate; return true;
        case Create::Taken: return false;
        case Create::Failed: chosen = candidate; return true;
      }
      return false;
    };
    if (!try_take(first)) {
      for (unsigned n = 1; n <= 999 && !chosen; ++n) try_take(first.parent_path() / numbered_name(se, n));
    }
    if (!chosen) {
      // Every numbered name is taken: the last resort is used as it stands, created if missing.
      chosen = first.parent_path() / (se.stem + " (nuevo)");
      std::error_code ec;
      fs::create_directories(*chosen, ec);
      if (ec) err = ec.message();
    }
    dest_path = *chosen / file_name;
    manager.used_paths.insert(path_text(used_path_of(dest_path)));
    if (!err.empty()) return R::failure("no se pudo crear la carpeta de descarga: " + err);
  }

  // 16-23. The task.
  auto task = std::make_shared<DownloadTask>();
  const std::string last = dest_path.filename().native();
  task->filename = is_valid_utf8(last) ? last : file_name;
  task->id = new_uuid_v4();
  task->url = url;
  task->dest_path = dest_path;
  task->interfaces = interfaces;
  task->interface = single;
  if (ftp) {
    task->segments = 1;
  } else {
    std::uint64_t s = request.segments == 0 ? 1 : std::min<std::uint64_t>(request.segments, 16);
    task->segments = std::max<std::uint64_t>(s, interfaces.size());
  }
  {
    const auto settings = manager.settings_copy();
    std::uint64_t c = settings.max_connections;
    if (!ftp && request.connections && *request.connections != 0) {
      c = *request.connections;
      task->max_connections = c;
    }
    c = std::clamp<std::uint64_t>(c, 1, 16);
    task->connections = std::min(c, task->segments);
  }
  if (request.max_speed_kbps && *request.max_speed_kbps != 0) {
    task->limiter = std::make_shared<SpeedLimiter>(kbps_to_rate(*request.max_speed_kbps));
    task->max_speed_kbps = request.max_speed_kbps;
  } else {
    task->limiter = manager.limiter;
  }
  task->created_at = unix_seconds_now();
  task->record_path = manager.data_dir / (task->id + ".json");
  task->expected_sha256 = request.expected_sha256;
  task->app = AppHandle{&manager};
  task->client = *client.value;
  task->state = DownloadState::Queued;
  task->cancel_token.emplace();

  // 24-25. Registration and records.
  {
    std::lock_guard lk(manager.tasks_mu);
    manager.tasks[task->id] = task;
  }
  manager.persistence().save_task_state(*task);
  manager.persistence().append_history(manager, *task);

  // 26. The first run.
  spawn_job(manager, task, nullptr);
  return R::success(task->id);
}

void spawn_job(DownloadManager& manager, const std::shared_ptr<DownloadTask>& task, std::shared_ptr<JobHandle> previous) {
  // Holding the task lock while spawning keeps "store the handle" ordered before the job's own
  // "clear the handle", so a finished run never leaves a stale handle behind.
  std::lock_guard lk(task->mu);
  task->worker = manager.jobs().spawn([task, previous](const JobHandle& self) {
    if (previous) previous->wait();
    run_download_job(task, self);
  });
}

Result<Unit> resume_task(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Result<Unit>::failure(found.error);
  const auto& task = *found.value;
  std::shared_ptr<JobHandle> previous;
  {
    std::lock_guard lk(task->mu);
    if (task->state == DownloadState::Running) return Result<Unit>::success({});
    if (task->state == DownloadState::Completed) return Result<Unit>::failure("la descarga ya está completada");
    previous = std::move(task->worker);
    task->worker.reset();
    if (previous) previous->abort();
    task->stop_reason.reset();
    task->cancel_token.emplace();
  }
  spawn_job(manager, task, std::move(previous));
  return Result<Unit>::success({});
}

}  // namespace quilvo
