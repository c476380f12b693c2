// A move to one interface merging a large download's parts, and what it does to everyone else: while
// set_download_interfaces folds 1 GiB of part files into the destination, get_state and other
// downloads' commands are called one after the other through the dispatcher, and each one's time
// from call to answer is kept.
//
//   quilvo_merge_bench [--mib 1024] [--others 999] [--dir /var/tmp]
//
// Prints one JSON line: the merge's own time, and for get_state and for other downloads' commands
// (set_download_interfaces between two interfaces, pause_download of a paused download) the number of
// calls made during the merge, their median, 99th percentile and largest wait.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatch.h"
#include "downloader/download_manager.h"
#include "persistence/history_list.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kSegments = 8;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

json spread(std::vector<double> ms) {
  if (ms.empty()) return {{"calls", 0}};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {{"calls", ms.size()}, {"median_ms", at(0.5)}, {"p99_ms", at(0.99)}, {"max_ms", ms.back()}};
}

// One call through the dispatcher, waited for; the answer's text.
std::pair<bool, std::string> call(quilvo::CommandContext& commands, const std::string& name, const json& args) {
  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  if (!quilvo::invoke_handler(commands, name, args.dump(), [&answered](bool ok, std::string text) {
        answered.set_value({ok, std::move(text)});
      }))
    return {false, "not a command"};
  return answer.get();
}

std::shared_ptr<quilvo::DownloadTask> paused_task(quilvo::DownloadManager& manager, const std::string& id,
                                                  const fs::path& folder, std::vector<std::string> interfaces,
                                                  std::uint64_t total) {
  auto task = std::make_shared<quilvo::DownloadTask>();
  task->id = id;
  task->url = "http://127.0.0.1:9/" + id + ".bin";
  task->filename = id + ".bin";
  task->dest_path = folder / task->filename;
  task->interfaces = std::move(interfaces);
  task->segments = kSegments;
  task->connections = kSegments;
  task->app = quilvo::AppHandle{&manager};
  task->revive({.state = quilvo::DownloadState::Paused});
  task->progress->total = total;
  return task;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int others = 999;
  fs::path base = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::stoull(argv[i + 1]);
    else if (flag == "--others") others = std::stoi(argv[i + 1]);
    else if (flag == "--dir") base = argv[i + 1];
  }
  std::string pattern = (base / "quilvo-merge-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;

  quilvo::ManagerOptions options;
  options.download_dir = home / "Downloads";
  options.data_dir = home / ".quilvo-downloads";
  options.list_interfaces = [] {
    return std::vector<quilvo::NetInterface>{{"a", {"127.0.0.1"}, std::nullopt}, {"b", {"127.0.0.2"}, std::nullopt}};
  };
  int rc = 0;
  {
    quilvo::DownloadManager manager(options);
    quilvo::HistoryList history(options.data_dir, {});
    quilvo::CommandContext commands(manager, history);

    // The big download: paused over two interfaces, every part whole on disk.
    const std::uint64_t total = mib << 20;
    const fs::path big_folder = options.download_dir / "big.bin";
    fs::create_directories(big_folder);
    auto big = paused_task(manager, "big", big_folder, {"a", "b"}, total);
    {
      std::vector<char> block(std::size_t{1} << 20, 'q');
      const std::uint64_t chunk = total / kSegments;
      for (std::uint64_t i = 0; i < kSegments; ++i) {
        std::ofstream part(big_folder / ("big.bin.part" + std::to_string(i)), std::ios::binary);
        const std::uint64_t length = i + 1 == kSegments ? total - chunk * (kSegments - 1) : chunk;
        for (std::uint64_t written = 0; written < length; written += block.size())
          part.write(block.data(),
                     static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), length - written)));
      }
    }
    manager.insert_task(big);
    std::vector<std::string> other_ids;
    for (int i = 0; i < others; ++i) {
      const std::string id = "o" + std::to_string(i);
      manager.insert_task(paused_task(manager, id, options.download_dir / id, {"a"}, 4 << 20));
      other_ids.push_back(id);
    }

    const auto merge_start = Clock::now();
    auto merge = std::async(std::launch::async, [&] {
      auto answer = call(commands, "set_download_interfaces", {{"id", "big"}, {"interfaces", {"a"}}});
      return std::make_pair(answer, ms_since(merge_start));
    });
    std::vector<double> state_ms, other_ms;
    std::size_t next_other = 0;
    bool merging = true;
    while (merging) {
      auto t = Clock::now();
      if (!call(commands, "get_state", json::object()).first) rc = 1;
      state_ms.push_back(ms_since(t));
      const std::string& id = other_ids[next_other++ % other_ids.size()];
      t = Clock::now();
      call(commands, "set_download_interfaces", {{"id", id}, {"interfaces", {next_other % 2 ? "b" : "a"}}});
      call(commands, "pause_download", {{"id", id}});
      other_ms.push_back(ms_since(t) / 2);
      merging = merge.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
    const auto [answer, merge_ms] = merge.get();
    if (!answer.first) rc = 1;
    const std::uint64_t merged = fs::file_size(big->dest_path);
    std::cout << json{{"mib", mib},
                      {"registered", others + 1},
                      {"merge", {{"ms", merge_ms}, {"answer", answer.second}, {"destination_bytes", merged}}},
                      {"get_state_during_merge", spread(state_ms)},
                      {"other_download_command_during_merge", spread(other_ms)}}
                     .dump()
              << std::endl;
    if (merged != total) rc = 1;
  }
  fs::remove_all(home);
  return rc;
}
