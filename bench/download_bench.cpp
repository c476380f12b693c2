// Runs one real download through the engine (add, job, digest) and prints one JSON line: how it
// ended, how long it took, where the time went and the process's peak resident memory.
//
// The engine reports no phases of its own, so they are inferred from outside:
//   download  start .. the moment every byte of the file had been received
//   join      that moment .. the "completed" record with hashing on: copy + flush + cleanup
//     copy    .. the final file at its full length (the parts copied into it; none with one segment)
//     flush   .. the first part file gone (the final file's fsync; with one segment, up to the record)
//     cleanup .. the record (removing the part files)
//   transfer  start .. the "completed" record with hashing on (download + join)
//   digest    that record .. the record carrying the SHA-256
// The byte count and the files are sampled every millisecond, so those boundaries are exact to
// about a millisecond; the records themselves are timed as they are emitted.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/add_download.h"
#include "downloader/download_manager.h"
#include "downloader/event_sink.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilvo::DownloadManager;

struct Options {
  std::string url;
  std::uint64_t segments = 8;
  std::optional<std::uint64_t> connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> sha256;
  std::optional<std::string> dest_dir;
  std::optional<std::string> ca_file;
  std::uint64_t timeout_seconds = 900;
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "quilvo_bench: " << problem << "\n";
  std::cerr << "usage: quilvo_bench --url URL [--segments N] [--connections N] [--max-speed-kbps N]\n"
               "                    [--sha256 HEX] [--dest-dir DIR] [--ca-file PEM] [--timeout SECONDS]\n"
               "Without --dest-dir the file goes to a temporary folder that is removed at the end.\n";
  std::exit(2);
}

std::uint64_t parse_u64(std::string_view name, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
    usage(std::string(name) + " wants a whole number, got '" + text + "'");
  return std::stoull(text);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") usage("");
    if (i + 1 >= argc) usage("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--url") o.url = value;
    else if (arg == "--segments") o.segments = parse_u64(arg, value);
    else if (arg == "--connections") o.connections = parse_u64(arg, value);
    else if (arg == "--max-speed-kbps") o.max_speed_kbps = parse_u64(arg, value);
    else if (arg == "--sha256") o.sha256 = value;
    else if (arg == "--dest-dir") o.dest_dir = value;
    else if (arg == "--ca-file") o.ca_file = value;
    else if (arg == "--timeout") o.timeout_seconds = parse_u64(arg, value);
    else usage("unknown option " + std::string(arg));
  }
  if (o.url.empty()) usage("--url is required");
  return o;
}

// A folder of our own under $TMPDIR (or /tmp), removed when the run ends.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quilvo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("quilvo_bench: mkdtemp");
      std::exit(2);
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Watches the "download-updated" records: notes when the phases begin and wakes the waiting thread
// once the download reaches a final state.
class PhaseSink final : public quilvo::EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name != "download-updated") return;
    const auto now = Clock::now();
    auto record = nlohmann::json::parse(payload, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return;
    const std::string state = record.value("state", std::string());
    const bool hashing = record.value("hashing", false);
    {
      std::lock_guard lk(mu_);
      if (state == "completed" && hashing && !hashing_at_) hashing_at_ = now;
      if (record.contains("sha256") && record["sha256"].is_string() && !digest_at_) digest_at_ = now;
      const bool final_state = state == "completed" || state == "failed" || state == "cancelled";
      if (final_state && !hashing && !final_) {
        final_ = std::move(record);
        final_at_ = now;
      }
    }
    cv_.notify_all();
  }

  // Waits until a final record arrived or `poll` passed; true when it arrived.
  bool wait_final(Clock::duration poll) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, poll, [&] { return final_.has_value(); });
  }

  struct Seen {
    std::optional<Clock::time_point> hashing_at, digest_at, final_at;
    std::optional<nlohmann::json> final_record;
  };
  Seen seen() const {
    std::lock_guard lk(mu_);
    return {hashing_at_, digest_at_, final_at_, final_};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> hashing_at_, digest_at_, final_at_;
  std::optional<nlohmann::json> final_;
};

std::optional<std::uint64_t> regular_file_length(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The moments only sampling can see: every byte received, the final file at full length, and the
// first part file removed (which the engine does right after flushing the final file).
struct Sampled {
  std::optional<Clock::time_point> all_bytes_at;
  std::optional<Clock::time_point> file_full_at;
  std::optional<Clock::time_point> parts_gone_at;
};

Sampled sample_until_final(PhaseSink& sink, const std::shared_ptr<quilvo::DownloadTask>& task,
                           Clock::time_point deadline) {
  Sampled s;
  std::optional<std::uint64_t> total;
  const bool parts = task && task->segments > 1;
  const fs::path first_part =
      task ? task->dest_path.parent_path() / (task->dest_path.filename().string() + ".part0") : fs::path();
  while (!sink.wait_final(std::chrono::milliseconds(1))) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (!task) continue;
    if (!total) {
      std::lock_guard lk(task->progress->mu);
      total = task->progress->total;
      if (!total) continue;
    }
    const std::uint64_t received = task->progress->received.load();
    if (received < *total) {
      // A restart from the first byte (a server ignoring ranges) puts the boundary back.
      s.all_bytes_at.reset();
      s.file_full_at.reset();
      s.parts_gone_at.reset();
      continue;
    }
    if (!s.all_bytes_at) s.all_bytes_at = now;
    if (!s.file_full_at) {
      const auto length = regular_file_length(task->dest_path);
      if (length && *length >= *total) s.file_full_at = now;
    } else if (parts && !s.parts_gone_at && !regular_file_length(first_part)) {
      s.parts_gone_at = now;
    }
  }
  return s;
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

nlohmann::json span(const std::optional<Clock::time_point>& a, const std::optional<Clock::time_point>& b) {
  if (!a || !b || *b < *a) return nullptr;
  return seconds_between(*a, *b);
}

std::uint64_t peak_rss_kib() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_maxrss < 0) return 0;
  return static_cast<std::uint64_t>(ru.ru_maxrss);  // Linux reports kibibytes
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  TempDir home;
  const fs::path data_dir = home.path() / "data";
  const fs::path download_dir = options.dest_dir ? fs::path(*options.dest_dir) : home.path() / "downloads";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  fs::create_directories(download_dir, ec);

  auto sink = std::make_shared<PhaseSink>();
  nlohmann::ordered_json out;
  out["url"] = options.url;
  int status = 1;
  {
    quilvo::ManagerOptions mo;
    mo.download_dir = download_dir;
    mo.data_dir = data_dir;
    mo.events = sink;
    if (options.ca_file) mo.trust.ca_file = *options.ca_file;
    DownloadManager manager(std::move(mo));

    quilvo::NewDownloadMeta request;
    request.url = options.url;
    request.segments = options.segments;
    request.connections = options.connections;
    request.max_speed_kbps = options.max_speed_kbps;
    request.expected_sha256 = options.sha256;
    request.dest_dir = download_dir.string();

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.timeout_seconds);
    auto added = quilvo::add_download(manager, request);
    if (!added.ok()) {
      out["state"] = "rejected";
      out["error"] = added.error();
      out["peak_rss_kib"] = peak_rss_kib();
      std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
      return 1;
    }
    const auto task = manager.find_task(*added);
    const Sampled sampled = sample_until_final(*sink, task, deadline);
    const PhaseSink::Seen seen = sink->seen();
    const auto end = seen.final_at.value_or(Clock::now());
    // Stops a run that missed the deadline and waits for every thread of the engine.
    manager.shutdown();

    const std::uint64_t bytes = task ? task->progress->received.load() : 0;
    const double seconds = seconds_between(start, end);
    out["segments"] = task ? task->segments : 0;
    out["connections"] = task ? task->connections : 0;
    out["dest_path"] = task ? task->dest_path.string() : std::string();
    if (seen.final_record) {
      const auto& r = *seen.final_record;
      out["state"] = r.value("state", std::string());
      out["error"] = r.contains("error") ? r["error"] : nlohmann::json(nullptr);
      out["sha256"] = r.contains("sha256") ? r["sha256"] : nlohmann::json(nullptr);
      out["hash_valid"] = r.contains("hash_valid") ? r["hash_valid"] : nlohmann::json(nullptr);
      status = out["state"] == "completed" ? 0 : 1;
    } else {
      out["state"] = "timeout";
      out["error"] = "no final state within " + std::to_string(options.timeout_seconds) + " s";
      out["sha256"] = nullptr;
      out["hash_valid"] = nullptr;
    }
    out["bytes"] = bytes;
    out["seconds"] = seconds;
    out["bytes_per_second"] = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    nlohmann::ordered_json time;
    time["transfer"] = span(start, seen.hashing_at);
    time["download"] = span(start, sampled.all_bytes_at);
    time["join"] = span(sampled.all_bytes_at, seen.hashing_at);
    time["copy"] = span(sampled.all_bytes_at, sampled.file_full_at);
    const auto flushed = sampled.parts_gone_at ? sampled.parts_gone_at : seen.hashing_at;
    time["flush"] = span(sampled.file_full_at, flushed);
    time["cleanup"] = span(flushed, seen.hashing_at);
    time["digest"] = span(seen.hashing_at, seen.digest_at);
    out["time"] = time;
  }
  out["peak_rss_kib"] = peak_rss_kib();
  std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
  return status;
}
