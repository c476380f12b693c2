// Runs real downloads through one engine (add, job, digest) and prints one JSON line: how they
// ended, how long they took, where the time went and the process's peak resident memory.
//
// One download (--count 1, the default): the engine reports no phases of its own, so they are
// inferred from outside:
//   download  start .. the moment every byte of the file had been received
//   join      that moment .. the "completed" record with hashing on: copy + flush + cleanup
//     copy    .. every byte in one file at the full length (the final file, or the first part the
//                others are appended to; none with one segment)
//     flush   .. the final file in place at full length and no first part left (its fsync; with
//                one segment, up to the record)
//     cleanup .. the record (whatever the join still did after that)
//   transfer  start .. the "completed" record with hashing on (download + join)
//   digest    that record .. the record carrying the SHA-256
// The byte count and the files are sampled every millisecond, so those boundaries are exact to
// about a millisecond; the records themselves are timed as they are emitted.
//
// Many downloads (--count N, the address holding "{i}", replaced by 0 .. N-1): all are added at
// once to the same engine; the run ends when the last of them ends. Reported: the total time, each
// download's own time (spread), and the peak memory of the whole process.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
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
#include "downloader/heap_memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilvo::DownloadManager;

constexpr std::string_view kIndexMark = "{i}";

struct Options {
  std::string url;
  std::uint64_t count = 1;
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
  std::cerr << "usage: quilvo_bench --url URL [--count N] [--segments N] [--connections N] [--max-speed-kbps N]\n"
               "                    [--sha256 HEX] [--dest-dir DIR] [--ca-file PEM] [--timeout SECONDS]\n"
               "With --count N above 1, URL holds \"{i}\", replaced by 0 .. N-1 for the N downloads.\n"
               "Without --dest-dir the files go to a temporary folder that is removed at the end.\n";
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
    else if (arg == "--count") o.count = parse_u64(arg, value);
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
  if (o.count == 0) usage("--count must be at least 1");
  if (o.count > 1 && o.url.find(kIndexMark) == std::string::npos)
    usage("with --count above 1 the address must hold {i}");
  return o;
}

std::string url_of(const Options& o, std::uint64_t index) {
  std::string url = o.url;
  for (auto at = url.find(kIndexMark); at != std::string::npos; at = url.find(kIndexMark, at))
    url.replace(at, kIndexMark.size(), std::to_string(index));
  return url;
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

// Watches the "download-updated" records of every download: notes when their phases begin and
// wakes the waiting thread whenever one of them reaches a final state.
class PhaseSink final : public quilvo::EventSink {
 public:
  struct Seen {
    std::optional<Clock::time_point> hashing_at, digest_at, final_at;
    std::optional<nlohmann::json> final_record;
  };

  void emit(std::string_view name, std::string payload) override {
    if (name != "download-updated") return;
    const auto now = Clock::now();
    auto record = nlohmann::json::parse(payload, nullptr, false);
    if (record.is_discarded() || !record.is_object() || !record.contains("id") || !record["id"].is_string()) return;
    const std::string state = record.value("state", std::string());
    const bool hashing = record.value("hashing", false);
    {
      std::lock_guard lk(mu_);
      Seen& s = seen_[record["id"].get<std::string>()];
      if (state == "completed" && hashing && !s.hashing_at) s.hashing_at = now;
      if (record.contains("sha256") && record["sha256"].is_string() && !s.digest_at) s.digest_at = now;
      const bool final_state = state == "completed" || state == "failed" || state == "cancelled";
      if (final_state && !hashing && !s.final_record) {
        s.final_record = std::move(record);
        s.final_at = now;
        ++finals_;
      }
    }
    cv_.notify_all();
  }

  // Waits until `count` downloads have a final record or `poll` passed; true when they have.
  bool wait_finals(std::size_t count, Clock::duration poll) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, poll, [&] { return finals_ >= count; });
  }

  Seen seen(const std::string& id) const {
    std::lock_guard lk(mu_);
    const auto it = seen_.find(id);
    return it == seen_.end() ? Seen{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Seen> seen_;
  std::size_t finals_ = 0;
};

std::optional<std::uint64_t> regular_file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The moments only sampling can see: every byte received, every byte in one file, and the final
// file in place with no first part beside it.
struct Sampled {
  std::optional<Clock::time_point> all_bytes_at;
  std::optional<Clock::time_point> one_file_at;
  std::optional<Clock::time_point> in_place_at;
};

Sampled sample_until_final(PhaseSink& sink, const std::shared_ptr<quilvo::DownloadTask>& task,
                           Clock::time_point deadline) {
  Sampled s;
  std::optional<std::uint64_t> total;
  const bool parts = task && task->segments > 1;
  const fs::path first_part =
      task ? task->dest_path.parent_path() / (task->dest_path.filename().string() + ".part0") : fs::path();
  while (!sink.wait_finals(1, std::chrono::milliseconds(1))) {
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
      s = Sampled{};
      continue;
    }
    if (!s.all_bytes_at) s.all_bytes_at = now;
    const auto dest_length = regular_file_length(task->dest_path);
    const bool dest_full = dest_length && *dest_length >= *total;
    if (!s.one_file_at) {
      const auto first_length = parts ? regular_file_length(first_part) : std::nullopt;
      if (dest_full || (first_length && *first_length >= *total)) s.one_file_at = now;
    }
    if (s.one_file_at && !s.in_place_at && parts && dest_full && !regular_file_length(first_part)) s.in_place_at = now;
  }
  return s;
}

// Waits for every download's final record; returns when all of them had received every byte (a
// download of unknown size never counts as done).
std::optional<Clock::time_point> sample_all_bytes(PhaseSink& sink,
                                                  const std::vector<std::shared_ptr<quilvo::DownloadTask>>& tasks,
                                                  Clock::time_point deadline) {
  std::optional<Clock::time_point> at;
  while (!sink.wait_finals(tasks.size(), std::chrono::milliseconds(1)) && Clock::now() < deadline) {
    bool all = true;
    for (const auto& task : tasks) {
      std::optional<std::uint64_t> total;
      {
        std::lock_guard lk(task->progress->mu);
        total = task->progress->total;
      }
      if (!total || task->progress->received.load() < *total) {
        all = false;
        break;
      }
    }
    if (!all) at.reset();
    else if (!at) at = Clock::now();
  }
  return at;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

nlohmann::json span(const std::optional<Clock::time_point>& a, const std::optional<Clock::time_point>& b) {
  if (!a || !b || *b < *a) return nullptr;
  return seconds_between(*a, *b);
}

std::uint64_t peak_rss_kib() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_maxrss < 0) return 0;
  return static_cast<std::uint64_t>(ru.ru_maxrss);  // Linux reports kibibytes
}

nlohmann::ordered_json spread(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  nlohmann::ordered_json out;
  out["min"] = values.front();
  out["median"] = median;
  out["max"] = values.back();
  return out;
}

void print(const nlohmann::ordered_json& out) {
  std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
}

// What one download's final record says, into `out`; true when it completed.
bool describe_end(const PhaseSink::Seen& seen, std::uint64_t timeout_seconds, nlohmann::ordered_json& out) {
  if (!seen.final_record) {
    out["state"] = "timeout";
    out["error"] = "no final state within " + std::to_string(timeout_seconds) + " s";
    out["sha256"] = nullptr;
    out["hash_valid"] = nullptr;
    return false;
  }
  const auto& r = *seen.final_record;
  out["state"] = r.value("state", std::string());
  out["error"] = r.contains("error") ? r["error"] : nlohmann::json(nullptr);
  out["sha256"] = r.contains("sha256") ? r["sha256"] : nlohmann::json(nullptr);
  out["hash_valid"] = r.contains("hash_valid") ? r["hash_valid"] : nlohmann::json(nullptr);
  return out["state"] == "completed";
}

}  // namespace

int main(int argc, char** argv) {
  // As the programs do: the figures are those of their heap.
  quilvo::limit_heap_arenas();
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
    request.segments = options.segments;
    request.connections = options.connections;
    request.max_speed_kbps = options.max_speed_kbps;
    request.expected_sha256 = options.sha256;
    request.dest_dir = download_dir.string();

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.timeout_seconds);
    std::vector<std::shared_ptr<quilvo::DownloadTask>> tasks;
    for (std::uint64_t i = 0; i < options.count; ++i) {
      request.url = url_of(options, i);
      auto added = quilvo::add_download(manager, request);
      if (!added.ok()) {
        manager.shutdown();
        out["state"] = "rejected";
        out["error"] = added.error();
        out["peak_rss_kib"] = peak_rss_kib();
        print(out);
        return 1;
      }
      tasks.push_back(manager.find_task(*added));
    }

    if (options.count == 1) {
      const auto& task = tasks.front();
      const Sampled sampled = sample_until_final(*sink, task, deadline);
      const PhaseSink::Seen seen = task ? sink->seen(task->id) : PhaseSink::Seen{};
      const auto end = seen.final_at.value_or(Clock::now());
      // Stops a run that missed the deadline and waits for every thread of the engine.
      manager.shutdown();

      const std::uint64_t bytes = task ? task->progress->received.load() : 0;
      const double seconds = seconds_between(start, end);
      out["segments"] = task ? task->segments : 0;
      out["connections"] = task ? task->connections : 0;
      out["dest_path"] = task ? task->dest_path.string() : std::string();
      status = describe_end(seen, options.timeout_seconds, out) ? 0 : 1;
      out["bytes"] = bytes;
      out["seconds"] = seconds;
      out["bytes_per_second"] = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
      nlohmann::ordered_json time;
      time["transfer"] = span(start, seen.hashing_at);
      time["download"] = span(start, sampled.all_bytes_at);
      time["join"] = span(sampled.all_bytes_at, seen.hashing_at);
      time["copy"] = span(sampled.all_bytes_at, sampled.one_file_at);
      const auto in_place = sampled.in_place_at ? sampled.in_place_at : seen.hashing_at;
      time["flush"] = span(sampled.one_file_at, in_place);
      time["cleanup"] = span(in_place, seen.hashing_at);
      time["digest"] = span(seen.hashing_at, seen.digest_at);
      out["time"] = time;
    } else {
      const auto all_bytes_at = sample_all_bytes(*sink, tasks, deadline);
      manager.shutdown();

      std::uint64_t bytes = 0, completed = 0;
      std::optional<Clock::time_point> last_end;
      std::vector<double> each;
      nlohmann::json failures = nlohmann::json::array();
      for (const auto& task : tasks) {
        const PhaseSink::Seen seen = sink->seen(task->id);
        nlohmann::ordered_json one;
        if (describe_end(seen, options.timeout_seconds, one)) ++completed;
        else if (failures.size() < 4)
          failures.push_back({{"url", task->url}, {"state", one["state"]}, {"error", one["error"]}});
        bytes += task->progress->received.load();
        if (seen.final_at) {
          each.push_back(seconds_between(start, *seen.final_at));
          last_end = std::max(last_end.value_or(*seen.final_at), *seen.final_at);
        }
      }
      const double seconds = seconds_between(start, completed == tasks.size() && last_end ? *last_end : Clock::now());
      out["count"] = tasks.size();
      out["segments"] = tasks.front()->segments;
      out["connections"] = tasks.front()->connections;
      out["state"] = completed == tasks.size() ? "completed" : "failed";
      out["completed"] = completed;
      out["failures"] = failures;
      out["bytes"] = bytes;
      out["seconds"] = seconds;
      out["bytes_per_second"] = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
      out["each_seconds"] = spread(each);
      nlohmann::ordered_json time;
      time["download"] = span(start, all_bytes_at);
      time["join"] = span(all_bytes_at, completed == tasks.size() ? last_end : std::nullopt);
      out["time"] = time;
      status = completed == tasks.size() ? 0 : 1;
    }
  }
  out["peak_rss_kib"] = peak_rss_kib();
  print(out);
  return status;
}
