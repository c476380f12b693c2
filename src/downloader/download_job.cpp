#include "downloader/download_job.h"

#include <net/if.h>

#include <algorithm>
#include <thread>

#include "downloader/download_info.h"
#include "downloader/file_digest.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "downloader/ftp_transfer.h"
#include "downloader/net_interfaces.h"
#include "downloader/owned_files.h"
#include "downloader/part_files.h"
#include "downloader/progress_sampler.h"

namespace quilvo {

namespace {

std::string interrupted_text(std::string_view why) { return "la descarga se interrumpió: " + std::string(why); }

// What one run works with, settled as it starts.
struct Run {
  std::shared_ptr<DownloadTask> task;
  DownloadManager& manager;
  std::stop_source token;  // the task's token of this run: pause and cancel stop it
  bool ftp = false;
  std::vector<std::string> interfaces;  // as they were when the run began
  bool cancel_requested = false;
};

// The run's progress sampler, on a thread of its own with a stop of its own: the run's token is the
// user's, while the sampler ends with the transfer. Starting throws std::system_error when no
// thread can be had; a failure inside the sampler ends only the sampling.
class SamplerThread {
 public:
  explicit SamplerThread(const std::shared_ptr<DownloadTask>& task)
      : thread_(task->app.manager->jobs().start_thread([task, stop = stop_.get_token()] {
          try {
            progress_sampler(task->app, task, stop);
          } catch (...) {
            // The sampler only reports on the run: the run goes on without it.
          }
        })) {}
  SamplerThread(const SamplerThread&) = delete;
  SamplerThread& operator=(const SamplerThread&) = delete;
  ~SamplerThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
  }

 private:
  std::stop_source stop_;
  std::thread thread_;
};

// Counts the bytes earlier runs left on disk and clears the counters of this run.
void prepare_counters(const Run& run) {
  const DownloadTask& task = *run.task;
  TransferProgress& progress = *task.progress;
  if (task.dest_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(task.dest_path.parent_path(), ec);
  }
  progress.received.store(run.ftp ? file_length_or_zero(task.dest_path)
                                  : PartFiles{task.dest_path, task.filename, task.segments}.total_length());
  {
    std::lock_guard lk(progress.mu);
    progress.iface_bytes.clear();
    progress.total.reset();
  }
  progress.range_fallback.store(false);
}

// What a cancelled run may delete (owned_files.h).
DeletableFiles deletable_by_cancel(const Run& run) {
  return deletable_files(*run.task, destination_shared(run.manager, *run.task));
}

TransferOutcome transfer(const Run& run) {
  const DownloadTask& task = *run.task;
  if (run.ftp)
    return download_ftp(task.url, task.dest_path, run.token.get_token(), *task.progress, *task.limiter,
                        run.manager.trust, run.manager.stall_timeout);
  // A transfer that finds the cancel recorded deletes what it wrote as it stops, the destination
  // included: only when that is the download's to delete. settle_stopped deletes the part files.
  const bool discard = run.cancel_requested && deletable_by_cancel(run).destination;
  const TransferContext ctx{task.url, task.dest_path, run.token.get_token(), task.progress, task.limiter, discard};
  std::vector<ClientPair> pairs;
  if (!run.interfaces.empty()) pairs = build_interface_clients(run.manager, run.interfaces);
  if (pairs.empty()) return http_download_task(task.client, ctx, task.segments, task.connections);
  // The run's requests hand their connections on, client by client, from the probe to the streams;
  // they close with the run.
  for (ClientPair& pair : pairs) pair.client = pair.client->keeping_connections();
  return download_http(pairs, ctx, task.segments, task.connections);
}

void settle_stopped(const Run& run, std::optional<StopReason> taken) {
  DownloadTask& task = *run.task;
  // A download a cancel has already cleaned up stays cancelled, even when a later pause replaced
  // the reason: the files this run wrote since go the same way.
  if (!run.cancel_requested && taken != StopReason::Cancel && task.settle(DownloadState::Paused)) return;
  const DeletableFiles may = deletable_by_cancel(run);
  if (may.part_files) PartFiles{task.dest_path, task.filename, task.segments}.remove();
  // A cancelled download's partial file is of no use to anyone: it goes for every protocol, when it
  // is the download's own.
  if (may.destination) remove_quietly(task.dest_path);
  task.settle(DownloadState::Cancelled);
}

// A known total must be the length of the file; false (the download failed) when it is not.
bool verify_size(DownloadTask& task) {
  std::optional<std::uint64_t> total;
  {
    std::lock_guard lk(task.progress->mu);
    total = task.progress->total;
  }
  const std::uint64_t length = file_length_or_zero(task.dest_path);
  if (!total || *total == length) return true;
  task.fail("el archivo final no coincide con el tamaño anunciado: " + std::to_string(length) +
            " bytes (se esperaban " + std::to_string(*total) + ")");
  emit_download_updated(task, task.app);
  return false;
}

// The digest of the file now at the destination. The one taken while the bytes were written
// counts only when the destination is still that file (same device, inode and length): a folder
// removed or a file replaced under the run must not lend its digest to whatever is there now.
std::optional<std::string> digest_of_destination(const std::filesystem::path& dest,
                                                 const std::optional<StreamedDigest>& streamed) {
  if (streamed && identify_file(dest) == streamed->file) return streamed->sha256;
  return sha256_file(dest, LastLink::Refuse);
}

void verify_digest(DownloadManager& manager, DownloadTask& task, const TransferOutcome& outcome) {
  // A cancel that got in first wins: the download never shows "completed".
  if (!task.settle(DownloadState::Completed)) return;
  task.hashing.store(true);
  emit_download_updated(task, task.app);
  const std::optional<std::string> digest = digest_of_destination(task.dest_path, outcome.digest);
  task.hashing.store(false);
  std::optional<bool> verdict;
  std::optional<std::string> mismatch;
  if (task.expected_sha256) {
    const std::string expected = comparable_digest(*task.expected_sha256);
    verdict = digest && *digest == expected;
    if (!*verdict) mismatch = digest_mismatch_text(digest, expected);
  }
  task.record_digest(digest, verdict, std::move(mismatch));
  emit_download_updated(task, task.app);
  task.stamp_completion(unix_seconds_now());
  manager.persistence().save_sidecar(task);
}

void settle(const Run& run, const TransferOutcome& outcome, std::optional<StopReason> taken) {
  switch (outcome.kind) {
    case TransferOutcome::Kind::Stopped: settle_stopped(run, taken); return;
    case TransferOutcome::Kind::Failed:
    case TransferOutcome::Kind::FileChanged:
      // A failure wins over a pause or cancel requested meanwhile.
      run.task->fail(outcome.error);
      return;
    case TransferOutcome::Kind::Finished:
      if (verify_size(*run.task)) verify_digest(run.manager, *run.task, outcome);
      return;
  }
}

// Everything of a run between "running" and its closing steps. The sampler starts once the
// counters are cleared, so its first tick never counts bytes of an earlier run as moved in this one.
void drive(Run& run) {
  DownloadTask& task = *run.task;
  prepare_counters(run);
  SamplerThread sampler(run.task);
  emit_download_updated(task, task.app);
  run.cancel_requested = task.cancel_recorded();
  const TransferOutcome outcome = transfer(run);
  const std::optional<StopReason> taken = task.take_stop_reason();
  sampler.stop();
  task.speed_bps.store(0);
  settle(run, outcome, taken);
}

// Whatever was thrown ends the run failed; the sampler has already been stopped by the unwinding.
void settle_interrupted(DownloadTask& task, std::string_view why) {
  task.hashing.store(false);
  task.speed_bps.store(0);
  task.take_stop_reason();
  task.fail(interrupted_text(why));
}

// The closing steps, the same for every outcome. A paused download keeps its destination reserved,
// so no other download is given the same name while it may still resume.
void close_run(DownloadTask& task) {
  DownloadManager& manager = *task.app.manager;
  manager.persistence().save_task_state(task);
  emit_download_updated(task, task.app);
  manager.persistence().append_history(manager, task);
  if (task.get_state() != DownloadState::Paused) manager.release_path(task.dest_path);
}

}  // namespace

std::string digest_mismatch_text(const std::optional<std::string>& got, std::string_view expected) {
  return "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
         got.value_or("(no se pudo calcular)") + ", se esperaba " + std::string(expected);
}

TransferOutcome http_download_task(const std::shared_ptr<const HttpClient>& client, const TransferContext& ctx,
                                   std::uint64_t segments, std::uint64_t connections) {
  std::vector<ClientPair> list{ClientPair{std::nullopt, client->keeping_connections()}};
  return download_http(list, ctx, segments, connections);
}

std::vector<ClientPair> build_interface_clients(DownloadManager& manager, const std::vector<std::string>& names) {
  const auto proxy = manager.proxy();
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
    auto built = build_http_client({.proxy = proxy,
                                    .local_address = ip,
                                    .bind_device = device,
                                    .trust = manager.trust,
                                    .stall_timeout = manager.stall_timeout});
    if (built.ok()) out.push_back(ClientPair{name, *built});
  }
  return out;
}

void run_download_job(const std::shared_ptr<DownloadTask>& task, const JobHandle& self) noexcept {
  // The abort check, the run's token and "running" are one step (DownloadTask::enter_run): a resume,
  // cancel or removal either aborts this run before it starts or finds it running, so the token this
  // run holds is always the one that pause, cancel and shutdown reach.
  std::optional<std::stop_source> token = task->enter_run(self);
  if (!token) return;
  // The one place a run catches: below it every step lets a failure through to here.
  try {
    Run run{task, *task->app.manager, std::move(*token), is_ftp_url(task->url), current_interfaces(*task)};
    drive(run);
  } catch (const std::exception& e) {
    settle_interrupted(*task, e.what());
  } catch (...) {
    settle_interrupted(*task, "error desconocido");
  }
  close_run(*task);
}

void fail_unstarted_run(const std::shared_ptr<DownloadTask>& task, const std::string& why) {
  settle_interrupted(*task, why);
  close_run(*task);
}

}  // namespace quilvo
