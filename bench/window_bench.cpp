// The window measured, not tested: from process start to the page's first rendered state, the memory
// of all the program's processes at rest, and the CPU the page costs while downloads report progress.
// The backend is the window tests' fake one: get_state answers N paused downloads (the page at rest);
// then every 300 ms one running "download-updated" per download, as the engine's samplers send them.
//
//   quilvo_window_bench [--downloads N] [--idle-seconds S] [--running-seconds S] [--still 1]
//
// --still 1 adds a style sheet that turns every CSS animation and transition off, to tell what the
// page's own animations cost from what the events cost.
//
// Needs a display (bench/run_window_bench.sh gives it one). Prints one line of JSON; exit status 0,
// 1 when the page never rendered, 2 for bad options.
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since_boot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<std::string> stat_fields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  std::vector<std::string> fields{line.substr(0, line.find(' ')),
                                  line.substr(line.find('(') + 1, close - line.find('(') - 1)};
  std::istringstream rest(close == std::string::npos ? "" : line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // [0] pid, [1] comm, [2] state, [3] ppid, ... [13] utime, [14] stime, [21] starttime
}

// Seconds between this process's start (the kernel's record, in clock ticks) and now.
double seconds_since_process_start() {
  const double start = std::stod(stat_fields(getpid()).at(21)) / double(sysconf(_SC_CLK_TCK));
  return seconds_since_boot() - start;
}

struct Proc {
  int pid;
  std::string name;
};

// This process and every descendant (WebKit's web and network processes).
std::vector<Proc> process_tree() {
  std::map<int, std::vector<Proc>> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const auto f = stat_fields(pid);
      if (f.size() > 3) children[std::stoi(f[3])].push_back({pid, f[1]});
    }
    closedir(proc);
  }
  std::vector<Proc> tree{{getpid(), "quilvo_window_bench"}};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const Proc& c : children[tree[i].pid]) tree.push_back(c);
  }
  return tree;
}

long kib_field(int pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

double cpu_seconds(int pid) {
  const auto f = stat_fields(pid);
  if (f.size() < 15) return 0;
  return (std::stod(f[13]) + std::stod(f[14])) / double(sysconf(_SC_CLK_TCK));
}

void spin_for(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

double wall_ms() {
  return double(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// The page has drawn its first state: every download card exists and two animation frames passed.
// Returns the page's wall clock at that moment (ms since 1970), or a negative number on failure.
double wait_first_render(WebKitWebView* view, int downloads, double& committed_wall_ms, double (&page_marks)[4],
                         const quilvo::testing::FakeBackend& backend, double& first_call_wall_ms) {
  // The script must run in the page's document, not in the blank one before it.
  bool committed = false;
  const gulong handler =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer c) {
                         if (e == WEBKIT_LOAD_COMMITTED) *static_cast<bool*>(c) = true;
                       }),
                       &committed);
  const auto commit_deadline = Clock::now() + std::chrono::seconds(60);
  // A tick keeps the loop waking, so the deadline holds when the web process never answers at all.
  const guint commit_tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!committed && Clock::now() < commit_deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(commit_tick);
  g_signal_handler_disconnect(view, handler);
  if (!committed) return -1;
  committed_wall_ms = wall_ms();
  struct Out {
    bool done = false;
    double when = -1;
    double marks[5] =
        {};  // rendered, navigation start, response end, DOMContentLoaded end, first paint (ms since 1970)
  } out;
  const std::string body = "const want = " + std::to_string(downloads) + R"JS(;
    await new Promise((resolve) => {
      const done = () => document.querySelectorAll('#list .dl').length >= want;
      const painted = () => requestAnimationFrame(() => requestAnimationFrame(resolve));
      if (done()) { painted(); return; }
      const watch = new MutationObserver(() => { if (done()) { watch.disconnect(); painted(); } });
      watch.observe(document, { childList: true, subtree: true });
    });
    const nav = performance.getEntriesByType('navigation')[0] || {};
    const at = (ms) => Math.round(performance.timeOrigin + ms);
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    return [performance.timeOrigin + performance.now(), at(0), at(nav.responseEnd || 0), at(nav.domContentLoadedEventEnd || 0),
            paint ? at(paint.startTime) : 0];)JS";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        if (JSCValue* v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          for (guint i = 0; i < 5; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(v, i);
            o->marks[i] = jsc_value_to_double(item);
            g_object_unref(item);
          }
          o->when = o->marks[0];
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Also note when the page's first command (get_state) reaches the backend.
  const guint tick = g_timeout_add(
      2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!out.done && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    if (first_call_wall_ms == 0 && backend.count_calls("get_state") > 0) first_call_wall_ms = wall_ms();
  }
  g_source_remove(tick);
  for (int i = 0; i < 4; ++i) page_marks[i] = out.marks[i + 1];
  return out.when;
}

}  // namespace

int main(int argc, char** argv) {
  const double started_ago_at_main = seconds_since_process_start();
  const double main_wall_ms = wall_ms();
  int downloads = 20;
  int idle_seconds = 5;
  int running_seconds = 10;
  bool still = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--downloads") downloads = value;
    else if (opt == "--idle-seconds") idle_seconds = value;
    else if (opt == "--running-seconds") running_seconds = value;
    else if (opt == "--still") still = value != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (downloads < 1) return 2;

  quilvo::shell::require_display(argc, argv);
  const double display_wall_ms = wall_ms();
  quilvo::testing::FakeBackend backend;
  const std::uint64_t mib = 1024 * 1024;
  auto record = [&](int i, std::uint64_t received, const char* state) {
    const std::string n = std::to_string(i);
    std::string id = "d";
    id.append(n);
    std::string name = "file-";
    name.append(n).append(".iso");
    return quilvo::testing::download_info(id, state, name, received, 4096 * mib, 8 * mib);
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // At start all are paused, as a restore leaves them; the running phase resumes them by events.
  for (int i = 0; i < downloads; ++i) list.push_back(record(i, std::uint64_t(i) * 100 * mib, "paused"));
  backend.set_downloads(list);

  auto* shell = new quilvo::shell::Shell(backend);  // left to _Exit, like the program's own
  if (still) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "*, *::before, *::after { animation: none !important; transition: none !important; }",
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(shell->web_view()), sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  const double shell_wall_ms = wall_ms();
  double committed_wall_ms = 0;
  double page_marks[4] = {};
  double first_call_wall_ms = 0;
  const double rendered_wall_ms =
      wait_first_render(shell->web_view(), downloads, committed_wall_ms, page_marks, backend, first_call_wall_ms);
  if (rendered_wall_ms < 0) {
    std::puts("{\"error\":\"the page never rendered its downloads\"}");
    std::fflush(nullptr);
    _Exit(1);
  }
  const double process_start_wall_ms = main_wall_ms - started_ago_at_main * 1000.0;
  // CPU each process used to get there: unlike the times, little moved by other work on the machine.
  std::string startup_cpu;
  for (const Proc& p : process_tree()) {
    if (!startup_cpu.empty()) startup_cpu += ',';
    startup_cpu.append("\"").append(p.name).append("\":").append(
        std::to_string(std::lround(cpu_seconds(p.pid) * 1000)));
  }

  // At rest: paused downloads, no events.
  std::map<int, double> idle_before;
  for (const Proc& p : process_tree()) idle_before[p.pid] = cpu_seconds(p.pid);
  const auto idle_from = Clock::now();
  spin_for(std::chrono::seconds(idle_seconds));
  const double idle_elapsed = std::chrono::duration<double>(Clock::now() - idle_from).count();
  long rss = 0;
  long pss = 0;
  double idle_web_cpu = 0;
  std::string by_process;
  for (const Proc& p : process_tree()) {
    const long p_rss = kib_field(p.pid, "status", "VmRSS:");
    const long p_pss = kib_field(p.pid, "smaps_rollup", "Pss:");
    rss += p_rss;
    pss += p_pss;
    if (p.name.rfind("WebKitWebProces", 0) == 0) idle_web_cpu += cpu_seconds(p.pid) - idle_before[p.pid];
    if (!by_process.empty()) by_process += ',';
    by_process.append("\"").append(p.name).append("\":[").append(std::to_string(p_rss)).append(",");
    by_process.append(std::to_string(p_pss)).append("]");
  }

  // Progress from every download every 300 ms, as the engine's samplers send it.
  std::map<int, double> cpu_before;
  for (const Proc& p : process_tree()) cpu_before[p.pid] = cpu_seconds(p.pid);
  const auto running_from = Clock::now();
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    std::uint64_t tick = 0;
    while (!stop.load()) {
      ++tick;
      for (int i = 0; i < downloads; ++i) {
        backend.sink()->emit("download-updated",
                             record(i, (std::uint64_t(i) * 100 + tick * 3) * mib, "running").dump());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  spin_for(std::chrono::seconds(running_seconds));
  stop = true;
  sampler.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - running_from).count();
  double web_cpu = 0;
  double ui_cpu = 0;
  for (const Proc& p : process_tree()) {
    const double used = cpu_seconds(p.pid) - cpu_before[p.pid];
    if (p.pid == getpid()) ui_cpu += used;
    else if (p.name.rfind("WebKitWebProces", 0) == 0) web_cpu += used;
  }

  std::printf(
      "{\"still\":%s,\"downloads\":%d,\"process_start_wall_ms\":%.1f,\"page_ready_ms\":%.0f,\"main_ms\":%.0f,\"display_"
      "ms\":%.0f,\"window_ms\":%.0f,\"committed_ms\":%.0f,\"navigation_ms\":%.0f,\"page_served_ms\":%.0f,\"dom_ready_"
      "ms\":%.0f,\"get_state_ms\":%.0f,\"first_paint_ms\":%.0f,\"idle_rss_kib\":%ld,\"idle_pss_kib\":%ld,"
      "\"startup_cpu_ms\":{%s},\"rss_pss_kib\":{%s},\"idle_web_cpu_pct\":%.1f,\"running_web_cpu_pct\":%.1f,"
      "\"running_ui_cpu_pct\":%.1f}\n",
      still ? "true" : "false", downloads, process_start_wall_ms, rendered_wall_ms - process_start_wall_ms,
      main_wall_ms - process_start_wall_ms, display_wall_ms - process_start_wall_ms,
      shell_wall_ms - process_start_wall_ms, committed_wall_ms - process_start_wall_ms,
      page_marks[0] - process_start_wall_ms, page_marks[1] - process_start_wall_ms,
      page_marks[2] - process_start_wall_ms, first_call_wall_ms - process_start_wall_ms,
      page_marks[3] - process_start_wall_ms, rss, pss, startup_cpu.c_str(), by_process.c_str(),
      100.0 * idle_web_cpu / idle_elapsed, 100.0 * web_cpu / elapsed, 100.0 * ui_cpu / elapsed);
  std::fflush(nullptr);
  _Exit(0);
}
