// The command layer under load: 1,000 registered downloads, 100 of them running against nginx with a
// speed limit and the rest paused or completed.
//
//   quilvo_commands_bench [--calls 300] [--seconds 5]
//
// In process: get_state answered through the dispatcher (from the call to the answer), median and
// 99th percentile, and the answer's size. Then quilvo-headless as a child with 100 running downloads:
// the download-updated lines it writes per second, and the round trip of get_state through its lines
// while those events flow. Prints one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatch.h"
#include "downloader/download_manager.h"
#include "downloader/file_naming.h"
#include "persistence/history_list.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

#include "headless_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRunning = 100;
constexpr int kRegistered = 1000;
constexpr std::uint64_t kSegments = 8;
// 100 downloads of 256 MiB at 20 kB/s each stay running for the whole measurement.
constexpr std::uint64_t kFileSize = std::uint64_t{256} << 20;
constexpr const char* kLimit = "limit_rate 20k;";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

json spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {{"median_ms", at(0.5)}, {"p99_ms", at(0.99)}, {"max_ms", ms.back()}};
}

// A stopped download as the restore or the import registers it: every field the snapshot writes filled.
std::shared_ptr<quilvo::DownloadTask> stopped_task(int i, const fs::path& dir) {
  auto t = std::make_shared<quilvo::DownloadTask>();
  t->id = quilvo::new_uuid_v4();
  t->url = "http://127.0.0.1:9/files/archive-" + std::to_string(i) + ".tar.gz";
  t->filename = "archive-" + std::to_string(i) + ".tar.gz";
  t->dest_path = dir / t->filename;
  t->segments = kSegments;
  t->connections = 4;
  t->created_at = 1'700'000'000 + static_cast<std::uint64_t>(i);
  t->expected_sha256 = std::string(64, 'a');
  const std::uint64_t total = 700'000'000 + static_cast<std::uint64_t>(i);
  const bool done = i % 2 == 0;
  t->progress->total = total;
  t->progress->seg_progress.assign(kSegments, done ? total / kSegments : total / kSegments / 3);
  t->progress->received = done ? total : total / 3;
  t->progress->src_ips = {"127.0.0.1"};
  if (done) {
    t->revive({.state = quilvo::DownloadState::Completed,
               .completed_at = t->created_at + 60,
               .sha256 = std::string(64, 'b'),
               .hash_valid = false});
  } else {
    t->revive({.state = quilvo::DownloadState::Paused});
  }
  return t;
}

// One call through the dispatcher, waited for.
std::string call(quilvo::CommandContext& commands, const std::string& name, const std::string& args) {
  std::promise<std::string> answered;
  auto future = answered.get_future();
  quilvo::invoke_handler(commands, name, args, [&](bool ok, std::string text) {
    answered.set_value(ok ? std::move(text) : "error: " + text);
  });
  return future.get();
}

json in_process(const fs::path& home, const std::string& url, int calls) {
  quilvo::ManagerOptions o;
  o.download_dir = home / "Downloads";
  o.data_dir = home / ".quilvo-downloads";
  quilvo::DownloadManager manager(std::move(o));
  quilvo::HistoryList history(home / ".quilvo-downloads", {});
  quilvo::CommandContext commands(manager, history);

  std::vector<std::shared_ptr<quilvo::DownloadTask>> stopped;
  for (int i = 0; i < kRegistered - kRunning; ++i) stopped.push_back(stopped_task(i, home / "Downloads"));
  manager.register_tasks(stopped);
  for (int i = 0; i < kRunning; ++i) {
    const std::string meta = json{{"meta", {{"url", url}, {"segments", kSegments}}}}.dump();
    const std::string id = call(commands, "start_download", meta);
    if (id.starts_with("error")) throw std::runtime_error(id);
  }
  std::vector<double> ms;
  std::size_t bytes = 0;
  int running = 0;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    const std::string state = call(commands, "get_state", "{}");
    ms.push_back(ms_since(start));
    bytes = state.size();
    if (i == calls - 1) {
      const json last = json::parse(state);
      for (const auto& d : last["downloads"]) running += d["state"] == "running";
    }
  }
  json out = spread(ms);
  out["calls"] = calls;
  out["bytes"] = bytes;
  out["downloads"] = kRegistered;
  out["running_at_end"] = running;
  return out;
}

json through_host(const fs::path& home, const std::string& url, double seconds) {
  quilvo::bench::HeadlessHost host(QUILVO_HEADLESS, home);
  std::vector<long> started;
  for (int i = 0; i < kRunning; ++i)
    started.push_back(host.request("start_download", {{"meta", {{"url", url}, {"segments", kSegments}}}}));
  for (const long id : started)
    if (!host.answer(id).contains("ok")) throw std::runtime_error("start_download refused by the host");
  // Two seconds for every run to get past its start before the counting begins.
  for (const auto settle = Clock::now(); ms_since(settle) < 2000;) host.answer(host.request("list_interfaces"));

  const std::uint64_t events_before = host.events();
  const std::uint64_t bytes_before = host.event_bytes();
  std::vector<double> ms;
  const auto start = Clock::now();
  while (ms_since(start) < seconds * 1000) {
    const auto asked = Clock::now();
    host.answer(host.request("get_state"));
    ms.push_back(ms_since(asked));
  }
  const double elapsed = ms_since(start) / 1000;
  json out = {{"events_per_second", static_cast<double>(host.events() - events_before) / elapsed},
              {"event_bytes_per_second", static_cast<double>(host.event_bytes() - bytes_before) / elapsed},
              {"get_state_round_trip", spread(ms)},
              {"get_state_calls", ms.size()}};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 300;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--calls") calls = std::atoi(argv[i + 1]);
    else if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  try {
    quilvo::testing::TempDir files("quilvo-commands-bench");
    {
      // A sparse file: nginx serves it, nothing of it is read from a disk.
      const fs::path big = files / "big.bin";
      std::ofstream(big).close();
      fs::resize_file(big, kFileSize);
    }
    quilvo::testing::Nginx nginx(quilvo::testing::Nginx::Options{.root = files.path(), .server_directives = kLimit});
    const std::string url = nginx.url("/big.bin");
    json result;
    {
      quilvo::testing::TempDir home("quilvo-commands-bench-home");
      result["get_state"] = in_process(home.path(), url, calls);
    }
    {
      quilvo::testing::TempDir home("quilvo-commands-bench-host");
      result["host"] = through_host(home.path(), url, seconds);
    }
    result["running"] = kRunning;
    std::cout << result.dump() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "quilvo_commands_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
