// The memory a person sees in a system monitor, measured on the real program (quilvo-headless driven
// by JSON lines) against nginx on 127.0.0.1:
//
//   quilvo_memory_bench [--host PATH] [--burst 500x4] [--rounds 4] [--idle-seconds 2]
//                       [--small 200x256] [--runs 3] [--no-peers] [--tls 200] [--dir DIR]
//
// Burst: one running host is given COUNT downloads of MiB each at once (the engine's defaults),
// waits for all of them to end, clears them (clear_finished) and deletes their files, and after
// --idle-seconds with nothing to do its resident memory (VmRSS) is read; --rounds times over. The
// resident memory after start-up, before the first round, is the baseline.
//
// Small: COUNT files of KiB each at once: a fresh host's peak resident memory (VmHWM) and the CPU it
// spent from the first request to the last download's end; then curl --parallel and aria2c -j16 on
// the same addresses, whole commands (their peak resident memory and CPU from the system's count).
// --runs rounds, the tools taking turns, each round starting one tool further on.
//
// TLS: COUNT HTTPS downloads at once on a fresh host that trusts the system's roots, from the tests'
// HTTPS server, whose authority the system does not know: every one fails its verification, after
// its connection has loaded the roots. The host's peak resident memory and CPU, --runs times: what
// trusting the system costs per connection.
//
// The hosts' homes (their Downloads folders) and the peers' output go into fresh folders under --dir
// ($TMPDIR, else /tmp, by default), removed at the end.
//
// Prints one JSON line. Exit status 0 when every download ended as it should (completed; refused for
// TLS), 1 otherwise, 2 for bad options.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include "headless_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How long one burst or one small run may take before the benchmark gives up.
constexpr auto kRunLimit = std::chrono::minutes(10);

struct Batch {
  std::uint64_t count = 0;
  std::uint64_t size = 0;  // MiB for the burst, KiB for the small files
};

struct Options {
  std::string host = QUILVO_HEADLESS;
  Batch burst{500, 4};
  std::uint64_t rounds = 4;
  double idle_seconds = 2;
  Batch small{200, 256};
  std::uint64_t runs = 3;
  bool peers = true;
  std::uint64_t tls = 200;
  fs::path dir;
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "quilvo_memory_bench: " << problem << "\n";
  std::cerr << "usage: quilvo_memory_bench [--host PATH] [--burst COUNTxMIB] [--rounds N] [--idle-seconds S]\n"
               "                           [--small COUNTxKIB] [--runs N] [--no-peers] [--tls COUNT] [--dir DIR]\n"
               "A count of 0 (--burst 0x0, --small 0x0, --tls 0) leaves that measurement out.\n";
  std::exit(2);
}

std::uint64_t whole(std::string_view name, const std::string& text) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    usage(std::string(name) + " wants a whole number, got '" + text + "'");
  return std::stoull(text);
}

Batch batch(std::string_view name, const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) usage(std::string(name) + " wants COUNTxSIZE, got '" + text + "'");
  return {whole(name, text.substr(0, x)), whole(name, text.substr(x + 1))};
}

Options parse_options(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.dir = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") usage("");
    if (arg == "--no-peers") {
      o.peers = false;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--host") o.host = value;
    else if (arg == "--burst") o.burst = batch(arg, value);
    else if (arg == "--rounds") o.rounds = whole(arg, value);
    else if (arg == "--idle-seconds") o.idle_seconds = static_cast<double>(whole(arg, value));
    else if (arg == "--small") o.small = batch(arg, value);
    else if (arg == "--runs") o.runs = whole(arg, value);
    else if (arg == "--tls") o.tls = whole(arg, value);
    else if (arg == "--dir") o.dir = value;
    else usage("unknown option " + std::string(arg));
  }
  return o;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// User and system CPU seconds a process has spent so far; 0 when they cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted from after its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; fields >> field; ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rusage_cpu(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

json spread(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {{"min", values.front()}, {"median", median}, {"max", values.back()}};
}

// Random bytes at `dir`/`stem`.bin, and hard links to them as `stem`-0.bin .. `stem`-(count-1).bin.
void serve_copies(const fs::path& dir, const std::string& stem, const Batch& b, std::uint64_t bytes) {
  const fs::path source = dir / (stem + ".bin");
  {
    std::mt19937_64 random(bytes);
    std::vector<std::uint64_t> words(static_cast<std::size_t>((bytes + 7) / 8));
    for (auto& w : words) w = random();
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
  }
  for (std::uint64_t i = 0; i < b.count; ++i)
    fs::create_hard_link(source, dir / (stem + "-" + std::to_string(i) + ".bin"));
}

// Counts the downloads whose record says they ended (completed, failed, cancelled, and not hashing).
class FinalCount {
 public:
  void see(std::string_view line) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("payload")) return;
    const json& p = event["payload"];
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) return;
    const std::string state = p.value("state", std::string());
    if (p.value("hashing", false)) return;
    if (state != "completed" && state != "failed" && state != "cancelled") return;
    {
      std::lock_guard lk(mu_);
      if (!ended_.insert(p["id"].get<std::string>()).second) return;
      if (state != "completed") ++failed_;
    }
    cv_.notify_all();
  }
  // Waits until `count` downloads have ended since the last reset; false at the run's limit.
  bool wait_for(std::size_t count) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kRunLimit, [&] { return ended_.size() >= count; });
  }
  std::size_t ended() const {
    std::lock_guard lk(mu_);
    return ended_.size();
  }
  std::size_t failed() const {
    std::lock_guard lk(mu_);
    return failed_;
  }
  void reset() {
    std::lock_guard lk(mu_);
    ended_.clear();
    failed_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ended_;
  std::size_t failed_ = 0;
};

// Starts one download per address on the host; throws when one is refused.
void start_all(quilvo::bench::HeadlessHost& host, const std::vector<std::string>& urls) {
  std::vector<long> ids;
  ids.reserve(urls.size());
  for (const auto& url : urls) ids.push_back(host.request("start_download", {{"meta", {{"url", url}}}}));
  for (const long id : ids)
    if (!host.answer(id).contains("ok")) throw std::runtime_error("start_download refused by the host");
}

std::vector<std::string> addresses(const quilvo::testing::Nginx& nginx, const std::string& stem, const Batch& b) {
  std::vector<std::string> urls;
  for (std::uint64_t i = 0; i < b.count; ++i) urls.push_back(nginx.url("/" + stem + "-" + std::to_string(i) + ".bin"));
  return urls;
}

void empty_folder(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

void idle(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// How many downloads the host has in each state, for a failure's text.
std::string states(quilvo::bench::HeadlessHost& host) {
  std::map<std::string, int> count;
  const json state = host.answer(host.request("get_state"));
  for (const auto& d : state["ok"]["downloads"]) ++count[d.value("state", std::string("?"))];
  return json(count).dump();
}

json burst(const Options& o, const quilvo::testing::Nginx& nginx, bool& all_completed) {
  const std::vector<std::string> urls = addresses(nginx, "burst", o.burst);
  quilvo::testing::TempDir home("quilvo-memory-bench-burst", o.dir);
  FinalCount finals;
  quilvo::bench::HeadlessHost host(o.host, home.path(), [&](std::string_view line) { finals.see(line); });
  host.answer(host.request("get_state"));
  idle(o.idle_seconds);
  json out = {{"count", o.burst.count}, {"mib", o.burst.size}, {"start_rss_kib", status_kib(host.pid(), "VmRSS")}};
  json rounds = json::array();
  for (std::uint64_t round = 0; round < o.rounds; ++round) {
    finals.reset();
    const auto start = Clock::now();
    start_all(host, urls);
    if (!finals.wait_for(urls.size()))
      throw std::runtime_error("the burst did not end in time: " + std::to_string(finals.ended()) + " of " +
                               std::to_string(urls.size()) + " ended; " + states(host));
    const double seconds = seconds_since(start);
    const std::uint64_t busy_rss = status_kib(host.pid(), "VmRSS");
    if (finals.failed() > 0) all_completed = false;
    host.answer(host.request("clear_finished"));
    empty_folder(home.path() / "Downloads");
    idle(o.idle_seconds);
    rounds.push_back({{"seconds", seconds},
                      {"failed", finals.failed()},
                      {"rss_at_end_kib", busy_rss},
                      {"idle_rss_kib", status_kib(host.pid(), "VmRSS")},
                      {"peak_rss_kib", status_kib(host.pid(), "VmHWM")}});
  }
  out["rounds"] = rounds;
  host.finish();
  return out;
}

// What one whole run of a tool cost.
struct Cost {
  double wall = 0;
  double cpu = 0;
  std::uint64_t peak_rss_kib = 0;
};

// A fresh host given every address at once: its CPU from the first request to the last download's
// end, and its peak resident memory; `failed` gets how many did not complete.
Cost ours_at_once(const Options& o, const std::vector<std::string>& urls, std::size_t& failed) {
  quilvo::testing::TempDir home("quilvo-memory-bench-host", o.dir);
  FinalCount finals;
  quilvo::bench::HeadlessHost host(o.host, home.path(), [&](std::string_view line) { finals.see(line); });
  host.answer(host.request("get_state"));
  const double cpu_before = cpu_seconds(host.pid());
  const auto start = Clock::now();
  start_all(host, urls);
  if (!finals.wait_for(urls.size())) throw std::runtime_error("the downloads did not end in time");
  Cost cost{seconds_since(start), cpu_seconds(host.pid()) - cpu_before, status_kib(host.pid(), "VmHWM")};
  failed = finals.failed();
  host.finish();
  return cost;
}

// Runs a peer to its end with its output thrown away; what the system counted of it.
Cost peer(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + " (is it installed?)");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return {seconds_since(start), rusage_cpu(usage), static_cast<std::uint64_t>(usage.ru_maxrss)};
}

// Every file of the batch is in `dir` at its full length.
void check_files(const fs::path& dir, const Batch& b, const std::string& tool) {
  for (std::uint64_t i = 0; i < b.count; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(dir / ("small-" + std::to_string(i) + ".bin"), ec);
    if (ec || size != b.size * 1024) throw std::runtime_error(tool + " left small-" + std::to_string(i) + ".bin short");
  }
}

Cost curl_small(const Options& o, const std::vector<std::string>& urls) {
  quilvo::testing::TempDir out("quilvo-memory-bench-curl", o.dir);
  std::vector<std::string> argv = {"curl", "--parallel", "--parallel-max", std::to_string(urls.size()), "-s", "-f"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    argv.push_back("-o");
    argv.push_back((out / ("small-" + std::to_string(i) + ".bin")).string());
    argv.push_back(urls[i]);
  }
  const Cost cost = peer(argv);
  check_files(out.path(), o.small, "curl");
  return cost;
}

Cost aria2c_small(const Options& o, const std::vector<std::string>& urls) {
  quilvo::testing::TempDir out("quilvo-memory-bench-aria2c", o.dir);
  const fs::path input = out / "input.txt";
  {
    std::ofstream list(input);
    for (const auto& url : urls) list << url << "\n";
  }
  const Cost cost = peer({"aria2c", "-q", "-j16", "--allow-overwrite=true", "--file-allocation=none", "-d",
                          out.path().string(), "-i", input.string()});
  check_files(out.path(), o.small, "aria2c");
  return cost;
}

json spreads(const std::vector<Cost>& runs) {
  std::vector<double> wall, cpu, peak;
  for (const Cost& c : runs) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
    peak.push_back(static_cast<double>(c.peak_rss_kib) / 1024);
  }
  return {{"wall_seconds", spread(wall)}, {"cpu_seconds", spread(cpu)}, {"peak_rss_mib", spread(peak)}};
}

json small(const Options& o, const quilvo::testing::Nginx& nginx, bool& all_completed) {
  const std::vector<std::string> urls = addresses(nginx, "small", o.small);
  std::vector<std::string> tools = {"ours"};
  if (o.peers) tools.insert(tools.end(), {"curl", "aria2c"});
  std::map<std::string, std::vector<Cost>> costs;
  for (std::uint64_t run = 0; run < o.runs; ++run) {
    for (std::size_t k = 0; k < tools.size(); ++k) {
      const std::string& tool = tools[(k + run) % tools.size()];
      if (tool == "ours") {
        std::size_t failed = 0;
        costs[tool].push_back(ours_at_once(o, urls, failed));
        if (failed > 0) all_completed = false;
      } else if (tool == "curl") costs[tool].push_back(curl_small(o, urls));
      else costs[tool].push_back(aria2c_small(o, urls));
    }
  }
  json out = {{"count", o.small.count}, {"kib", o.small.size}};
  for (const auto& [tool, runs] : costs) out[tool] = spreads(runs);
  return out;
}

json tls(const Options& o, bool& as_expected) {
  quilvo::testing::TestCa ca;
  quilvo::testing::HttpTestServer server(ca);
  std::vector<std::string> urls;
  for (std::uint64_t i = 0; i < o.tls; ++i) urls.push_back(server.url("/tls-" + std::to_string(i) + ".bin?size=1000"));
  std::vector<Cost> runs;
  for (std::uint64_t run = 0; run < o.runs; ++run) {
    std::size_t failed = 0;
    runs.push_back(ours_at_once(o, urls, failed));
    if (failed != urls.size()) as_expected = false;  // a download the system's roots let through
  }
  json out = spreads(runs);
  out["count"] = o.tls;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  bool all_completed = true;
  try {
    quilvo::testing::TempDir files("quilvo-memory-bench-files");
    if (o.burst.count > 0) serve_copies(files.path(), "burst", o.burst, o.burst.size << 20);
    if (o.small.count > 0) serve_copies(files.path(), "small", o.small, o.small.size << 10);
    // A multi-part download holds a connection per part, up to 4 by default, and each download asks
    // its one-byte question first.
    const int connections = static_cast<int>(std::max(o.burst.count, o.small.count) * 5 + 64);
    quilvo::testing::Nginx nginx(
        quilvo::testing::Nginx::Options{.root = files.path(), .worker_connections = std::max(connections, 1024)});
    json result;
    if (o.burst.count > 0) result["burst"] = burst(o, nginx, all_completed);
    if (o.small.count > 0 && o.runs > 0) result["small"] = small(o, nginx, all_completed);
    if (o.tls > 0 && o.runs > 0) result["tls"] = tls(o, all_completed);
    std::cout << result.dump() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "quilvo_memory_bench: " << e.what() << "\n";
    return 1;
  }
  return all_completed ? 0 : 1;
}
