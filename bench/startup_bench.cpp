// The start-up, measured: a home folder holding N history entries, N/10 task state files (paused
// downloads with part files) and N completed sidecar records in a Downloads tree that also holds
// 20·N unrelated files; then, in a fresh process so that its peak memory is the start-up's alone,
// the time from the start-up call until every saved download is registered, the peak resident
// memory, and the exit save of the paused downloads.
//
//   quilvo_startup_bench [--n 100,1000,10000] [--runs 3] [--history with|without]
//   quilvo_startup_bench --n 10000 --prepare DIR     (only makes the home folder DIR, to look closer)
//
// With `--history without`, "history.json" is deleted before every run, so each start rebuilds it
// from the records (and writes it) on the way.
//
// Prints one JSON line per run and a table of medians. The files are made once per N, in a
// temporary folder removed at the end; every run starts in its own process on the same tree (the
// tree is in the page cache, as it is when a user starts the program again).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/file_ops.h"
#include "persistence/history_entry.h"
#include "persistence/persisted_download.h"
#include "persistence/task_records.h"
#include "startup/startup.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "quilvo_startup_bench: " << problem << "\n";
  std::cerr << "usage: quilvo_startup_bench [--n 100,1000,10000] [--runs 3] [--history with|without]\n"
               "       quilvo_startup_bench --n N --prepare DIR\n";
  std::exit(2);
}

// Plain writes: preparing hundreds of thousands of files must not wait for a flush each.
void write_file(const fs::path& p, std::string_view text) {
  const quilvo::Fd fd = quilvo::open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(p.c_str());
    std::exit(1);
  }
}

// "prefix<i>suffix", built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
std::string numbered(std::string_view prefix, std::size_t i, std::string_view suffix = "") {
  std::string out(prefix);
  out += std::to_string(i);
  out += suffix;
  return out;
}

// The id of the i-th download of one kind, in the form the program gives ids (only those are read).
std::string bench_id(unsigned kind, std::size_t i) {
  char out[64];
  const int n = std::snprintf(out, sizeof out, "%08x-0000-4000-8000-%012zx", kind, i & 0xffffffffffff);
  return std::string(out, static_cast<std::size_t>(n));
}

quilvo::PersistedDownload saved(const std::string& id, const fs::path& dest, const std::string& state) {
  quilvo::PersistedDownload r;
  r.id = id;
  r.url = "https://downloads.example/files/";
  r.url += dest.filename().string();
  r.filename = dest.filename();
  r.dest_path = dest;
  r.segments = 4;
  r.max_connections = 4;
  r.total = 4096;
  r.created_at = 1700000000;
  r.state = state;
  r.etag = "\"5f3a-61c2\"";
  r.src_ips = {"192.168.1.20"};
  r.seg_progress = {1024, 1024, 1024, 1024};
  if (state == "completed") {
    r.completed_at = 1700000100;
    r.sha256 = std::string(64, 'a');
  }
  return r;
}

// The paused downloads' records, each saying a little less than its part files hold (as when a
// download ran on after its last save), so that the exit save has every one of them to rewrite.
void save_paused(const fs::path& home, std::size_t count) {
  const fs::path data = home / ".quilvo-downloads";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = numbered("paused-", i, ".bin");
    const fs::path dest = home / "Downloads" / name / name;
    fs::create_directories(dest.parent_path());
    write_file(dest.parent_path() / (name + ".part0"), std::string(1024, 'p'));
    write_file(dest.parent_path() / (name + ".part1"), std::string(1024, 'p'));
    auto record = quilvo::paused_record(saved(bench_id(2, i), dest, "paused"));
    record.seg_progress = {1000, 1000, 0, 0};
    const std::string text = *quilvo::write_persisted_json(record);
    write_file(quilvo::task_state_path(data, record.id), text);
    write_file(quilvo::sidecar_path(dest), text);
  }
}

// Makes the home folder of one N; gives the number of downloads the start-up must register.
std::size_t prepare(const fs::path& home, std::size_t n) {
  const fs::path data = home / ".quilvo-downloads";
  const fs::path downloads = home / "Downloads";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::vector<quilvo::HistoryEntry> history;
  history.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = numbered("done-", i, ".bin");
    const fs::path dest = downloads / name / name;
    fs::create_directories(dest.parent_path());
    write_file(dest, "sixteen bytes...");
    auto record = saved(bench_id(1, i), dest, "completed");
    write_file(quilvo::sidecar_path(dest), *quilvo::write_persisted_json(record));
    history.push_back(quilvo::history_entry_from_persisted(std::move(record)));
  }
  save_paused(home, n / 10);
  for (std::size_t i = 0; i < 20 * n; ++i) {
    const fs::path folder = downloads / "misc" / numbered("folder-", i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    write_file(folder / numbered("file-", i, ".dat"), "");
  }
  write_file(data / "history.json", *quilvo::write_history_json(history));
  return n + n / 10;
}

// The process's peak resident memory (VmHWM). getrusage's figure would not do: it is kept across
// exec, so it would count the preparing parent's memory too.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The measuring process: one start on `home`, as the program does it.
int measure(const fs::path& home, std::size_t expected) {
  const long rss_before = peak_rss_kib();
  const auto t0 = Clock::now();
  auto app = quilvo::start_application({.home = home});
  const double started = seconds_since(t0);
  if (!app->wait_registered(std::chrono::minutes(5))) {
    std::cerr << "the start-up jobs did not end\n";
    return 1;
  }
  const double registered = seconds_since(t0);
  const long rss = peak_rss_kib();
  const std::size_t count = app->manager().list_tasks().size();
  const std::size_t history = app->history().entries().size();
  // The exit hook saves twice: on the exit request, and again as the process ends. The first pass
  // rewrites every paused record (each is behind its part files); the second finds them as written.
  const auto t1 = Clock::now();
  app->save_all_blocking();
  const double exit_save = seconds_since(t1);
  const auto t2 = Clock::now();
  app->save_all_blocking();
  const double exit_save_again = seconds_since(t2);
  nlohmann::ordered_json j;
  j["registered"] = count;
  j["expected"] = expected;
  j["history_entries"] = history;
  j["start_call_s"] = started;
  j["registered_s"] = registered;
  j["exit_save_s"] = exit_save;
  j["exit_save_again_s"] = exit_save_again;
  j["peak_rss_kib"] = rss;
  j["rss_before_kib"] = rss_before;
  std::cout << j.dump() << std::endl;
  // Ends as the program does: no teardown after the exit save.
  std::fflush(stdout);
  ::_exit(count == expected ? 0 : 1);
}

nlohmann::json run_child(const std::string& self, const fs::path& home, std::size_t expected) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{self, "--measure", home.string(), "--expect", std::to_string(expected)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(r));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "measuring run failed: " << text << "\n";
    std::exit(1);
  }
  return nlohmann::json::parse(text);
}

// Puts everything prepared on disk (untimed), so that the first flush of a measured run does not
// pay for writing out the preparation.
void settle_on_disk(const fs::path& home) {
  const quilvo::Fd fd = quilvo::open_fd(home, O_RDONLY | O_DIRECTORY);
  if (fd.valid()) ::syncfs(fd.get());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{100, 1000, 10000};
  int runs = 3;
  bool with_history = true;
  std::optional<fs::path> prepare_only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--measure") {
      if (i + 2 >= argc || std::string_view(argv[i + 1]) != "--expect") usage("--measure wants --expect");
      return measure(value, std::stoul(argv[i + 2]));
    }
    if (arg == "--prepare") {
      prepare_only = value;
    } else if (arg == "--n") {
      sizes.clear();
      std::istringstream list(value);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoul(n));
    } else if (arg == "--runs") {
      runs = std::max(1, std::stoi(value));
    } else if (arg == "--history") {
      if (value != "with" && value != "without") usage("--history wants with or without");
      with_history = value == "with";
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  if (prepare_only) {
    if (sizes.size() != 1) usage("--prepare wants one --n");
    prepare(*prepare_only, sizes.front());
    return 0;
  }
  const std::string self = fs::canonical("/proc/self/exe");
  std::printf("%8s %10s %8s %12s %12s %10s %12s %12s %12s\n", "N", "downloads", "paused", "start call", "registered",
              "peak RSS", "RSS growth", "exit save", "again");
  for (const std::size_t n : sizes) {
    std::string pattern = (fs::temp_directory_path() / "quilvo-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path home = pattern;
    const std::size_t expected = prepare(home, n);
    std::vector<double> started, registered, exit_save, exit_save_again;
    long rss = 0, growth = 0;
    for (int r = 0; r < runs; ++r) {
      if (!with_history) fs::remove(home / ".quilvo-downloads" / "history.json");
      settle_on_disk(home);
      const auto j = run_child(self, home, expected);
      std::cerr << "N=" << n << " " << j.dump() << "\n";
      started.push_back(j["start_call_s"]);
      registered.push_back(j["registered_s"]);
      exit_save.push_back(j["exit_save_s"]);
      exit_save_again.push_back(j["exit_save_again_s"]);
      rss = std::max(rss, j["peak_rss_kib"].get<long>());
      growth = std::max(growth, j["peak_rss_kib"].get<long>() - j["rss_before_kib"].get<long>());
      save_paused(home, n / 10);  // the exit save brought them up to date: make them stale again
    }
    std::printf("%8zu %10zu %8zu %10.3f s %10.3f s %6.1f MiB %8.1f MiB %10.3f s %10.3f s\n", n, expected, n / 10,
                median(started), median(registered), static_cast<double>(rss) / 1024,
                static_cast<double>(growth) / 1024, median(exit_save), median(exit_save_again));
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}
