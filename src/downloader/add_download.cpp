#include "downloader/add_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "downloader/download_job.h"
#include "downloader/file_naming.h"
#include "downloader/url_text.h"

namespace quilvo {

namespace fs = std::filesystem;

Result<std::shared_ptr<const HttpClient>> client_for_current_proxy(DownloadManager& manager) {
  return build_http_client({.proxy = manager.proxy(), .trust = manager.trust, .stall_timeout = manager.stall_timeout});
}

std::uint64_t connection_count(std::uint64_t wanted, std::uint64_t segments) noexcept {
  return std::min(std::clamp<std::uint64_t>(wanted, 1, 16), segments);
}

std::shared_ptr<SpeedLimiter> limiter_for(DownloadManager& manager, const DownloadSetup& setup) {
  if (!setup.max_speed_kbps) return manager.limiter;
  return std::make_shared<SpeedLimiter>(kbps_to_rate(*setup.max_speed_kbps));
}

std::vector<std::string> clean_interface_names(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : requested) {
    std::string name = trim_unicode(raw);
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> resolve_interfaces(DownloadManager& manager, const std::vector<std::string>& names) {
  std::vector<std::string> out = clean_interface_names(names);
  if (!out.empty()) return out;
  const auto settings = manager.settings();
  if (settings.interface) {
    auto t = trim_unicode(*settings.interface);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

// What an addition has settled before its task is built.
struct Addition {
  std::string url;
  std::optional<std::string> interface;
  std::vector<std::string> interfaces;
  std::shared_ptr<const HttpClient> client;
  std::string file_name;
  fs::path dest_path;
};

bool exists_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

Result<std::string> address_of(const NewDownloadMeta& request) {
  const std::string trimmed = trim_unicode(request.url);
  if (trimmed.empty()) return Error{"la URL está vacía"};
  std::string url = normalize_url(trimmed);
  // A saved record with a longer address is not read back: the download would not come back.
  if (url.size() > kMaxAddressBytes) return Error{"la URL es demasiado larga"};
  return url;
}

// The names the request asks for; a lone single interface stands for a list of one.
std::vector<std::string> requested_interfaces(const NewDownloadMeta& request,
                                              const std::optional<std::string>& single) {
  std::vector<std::string> requested = request.interfaces;
  if (requested.empty() && single) requested.push_back(*single);
  return requested;
}

std::string file_name_of(const NewDownloadMeta& request, const std::string& url) {
  if (auto given = trimmed_or_none(request.filename)) return fit_file_name(sanitize_file_name(*given));
  return fit_file_name(file_name_from_url(url));
}

// The folder the download's own folder goes into (chosen_folder: "~" is the home, another relative
// folder is taken inside Downloads, as the process's working folder is no place anybody chose),
// created when missing.
Result<fs::path> destination_folder(const DownloadManager& manager, const NewDownloadMeta& request) {
  fs::path dest_dir = manager.download_dir;
  if (trimmed_or_none(request.dest_dir))
    dest_dir = chosen_folder(*request.dest_dir, manager.home_dir, manager.download_dir);
  if (!dir_exists(dest_dir)) {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return Error{"no se pudo crear la carpeta: " + ec.message()};
  }
  return dest_dir;
}

enum class Create { Made, Taken };
// Creates a download folder itself; a folder that appeared meanwhile counts as taken. Fails with the
// system's words.
Result<Create> create_download_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0755) == 0) return Create::Made;
  const int e = errno;
  if (e == EEXIST) return Create::Taken;
  return Error{std::error_code(e, std::generic_category()).message()};
}

// How many random tags are tried once "(nuevo)" is taken; failing them all takes a broken source
// of randomness.
constexpr int kLastResortAttempts = 16;

// Chooses the download's own folder (the file name, else its first free numbered form, else a
// last resort name), creates it and reserves the destination inside it. A folder that is reserved
// or on disk is never chosen. The search and the creation happen under the reservation lock
// together, so two additions of one name never share a folder. On a failed creation the
// destination stays reserved, as the folder's name was taken for it.
Result<fs::path> reserve_download_folder(DownloadManager& manager, const fs::path& dest_dir,
                                         const std::string& file_name) {
  std::string err;
  const fs::path dest = manager.reserve_first_free([&](const auto& is_free) {
    const fs::path first = dest_dir / file_name;
    // Whether the search ends at `candidate`: its folder was made, or could not be.
    auto take = [&](const fs::path& candidate) {
      if (!is_free(candidate) || exists_on_disk(candidate)) return false;
      const Result<Create> created = create_download_folder(candidate);
      if (!created.ok()) err = created.error();
      return !created.ok() || *created == Create::Made;
    };
    if (take(first)) return first / file_name;
    const StemExt se = split_stem_ext(first.filename().native());
    for (unsigned n = 1; n <= 999; ++n) {
      const fs::path candidate = dest_dir / numbered_name(se, n);
      if (take(candidate)) return candidate / file_name;
    }
    // Every numbered name is taken: "(nuevo)", else a name with a random tag that nothing can
    // have taken, so no two downloads ever share a destination.
    const fs::path last = dest_dir / last_resort_name(se);
    if (take(last)) return last / file_name;
    fs::path tagged;
    for (int attempt = 0; attempt < kLastResortAttempts; ++attempt) {
      tagged = dest_dir / last_resort_name(se, new_uuid_v4().substr(0, kLastResortTagLength));
      if (take(tagged)) return tagged / file_name;
    }
    err = std::generic_category().message(EEXIST);
    return tagged / file_name;
  });
  if (!err.empty()) return Error{"no se pudo crear la carpeta de descarga: " + err};
  return dest;
}

std::shared_ptr<DownloadTask> build_task(DownloadManager& manager, const NewDownloadMeta& request, Addition a) {
  DownloadSetup setup;
  const bool ftp = is_ftp_url(a.url);
  const std::string last = a.dest_path.filename().native();
  setup.filename = is_valid_utf8(last) ? last : a.file_name;
  setup.id = new_uuid_v4();
  setup.url = std::move(a.url);
  setup.dest_path = std::move(a.dest_path);
  setup.interface = std::move(a.interface);
  if (ftp) {
    setup.segments = 1;
  } else {
    const std::uint64_t s = request.segments == 0 ? 1 : std::min<std::uint64_t>(request.segments, 16);
    setup.segments = std::max<std::uint64_t>(s, a.interfaces.size());
  }
  setup.interfaces = std::move(a.interfaces);
  std::uint64_t c = manager.settings().max_connections;
  if (!ftp && request.connections && *request.connections != 0) {
    c = *request.connections;
    setup.max_connections = c;
  }
  setup.connections = connection_count(c, setup.segments);
  if (request.max_speed_kbps && *request.max_speed_kbps != 0) setup.max_speed_kbps = request.max_speed_kbps;
  setup.created_at = unix_seconds_now();
  setup.expected_sha256 = request.expected_sha256;

  auto task = std::make_shared<DownloadTask>(std::move(setup));
  task->limiter = limiter_for(manager, *task);
  task->record_path = manager.data_dir / (task->id + ".json");
  task->app = AppHandle{&manager};
  task->client = std::move(a.client);
  return task;
}

void register_task(DownloadManager& manager, const std::shared_ptr<DownloadTask>& task) {
  manager.insert_task(task);
  manager.persistence().save_task_state(*task);
  manager.persistence().append_history(manager, *task);
}

// A run that first waits for `previous` to end (closing steps included), so an old run and a new
// run never touch the download's files at once. Fails with the system's words when no thread could
// be had.
RunSpawner run_spawner(DownloadManager& manager, const std::shared_ptr<DownloadTask>& task) {
  return [&manager, task](std::shared_ptr<JobHandle> previous) {
    return manager.jobs().spawn([task, previous](const JobHandle& self) {
      if (previous) previous->wait();
      run_download_job(task, self);
    });
  };
}

void start_first_run(DownloadManager& manager, const std::shared_ptr<DownloadTask>& task) {
  // Held to the spawn, as a resume holds it: a removal since the registration leaves nothing to run.
  std::optional<OperationHold> held = task->hold_operations();
  if (!held) return;
  const Result<Unit> started = task->begin_first_run(*held, run_spawner(manager, task));
  held->release();
  if (!started.ok()) fail_unstarted_run(task, started.error());
}

}  // namespace

Result<std::string> add_download(DownloadManager& manager, const NewDownloadMeta& request) {
  Addition a;
  auto url = address_of(request);
  if (!url.ok()) return Error{url.error()};
  a.url = std::move(*url);
  a.interface = trimmed_or_none(request.interface);
  auto client = client_for_current_proxy(manager);
  if (!client.ok()) return Error{client.error()};
  a.client = std::move(*client);
  a.interfaces = resolve_interfaces(manager, requested_interfaces(request, a.interface));
  // Each interface takes a segment of its own.
  if (a.interfaces.size() > kMaxSegments)
    return Error{"demasiadas interfaces: como máximo " + std::to_string(kMaxSegments)};
  a.file_name = file_name_of(request, a.url);
  auto dest_dir = destination_folder(manager, request);
  if (!dest_dir.ok()) return Error{dest_dir.error()};
  auto dest_path = reserve_download_folder(manager, *dest_dir, a.file_name);
  if (!dest_path.ok()) return Error{dest_path.error()};
  a.dest_path = std::move(*dest_path);

  auto task = build_task(manager, request, std::move(a));
  if (auto refused = manager.persistence().refusal(*task)) {
    // Nothing of it is kept: the folder made for it is empty, and its name goes back.
    ::rmdir(task->dest_path.parent_path().c_str());
    manager.release_path(task->dest_path);
    return Error{std::move(*refused)};
  }
  register_task(manager, task);
  start_first_run(manager, task);
  return task->id;
}

Result<Unit> resume_task(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  const auto& task = *found;
  // Held to the spawn: a cancel, a part merge or a removal of this download is either all done
  // before this resume looks at the state or waits for the new run to be registered.
  std::optional<OperationHold> held = task->hold_operations();
  if (!held) return kDownloadNotFound;
  const DownloadTask::BegunRun begun = task->begin_run(*held, run_spawner(manager, task));
  switch (begun.start) {
    case DownloadTask::RunStart::Started:
    case DownloadTask::RunStart::AlreadyRunning: return Unit{};
    case DownloadTask::RunStart::AlreadyCompleted: return Error{"la descarga ya está completada"};
    case DownloadTask::RunStart::NoThread:
      // The failure is this run's own: it may only be recorded once the previous run is all done.
      // That run may still be waiting for the operation lock to learn it was aborted.
      held->release();
      if (begun.previous) begun.previous->wait();
      fail_unstarted_run(task, begun.no_thread);
      return Unit{};
  }
  return Unit{};
}

}  // namespace quilvo
