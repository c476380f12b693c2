// A host without a window for the tests that need a real process: it starts the program as the
// window will (start_application, HOME from the environment) and serves one command per line of
// stdin. Every answer line begins with the command's tag, so a test can tell the answers apart:
//
//   <tag> add <url> <segments> <connections>  "<tag> added <id> <dest_path>" or "<tag> error <text>"
//   <tag> list                                "<tag> task <id> <state> <received> <total or -> <counts>"
//                                             per download (counts joined by ','), then "<tag> end"
//   <tag> resume <id>                         "<tag> ok" or "<tag> error <text>"
//   <tag> wait <id> <state> <seconds>         "<tag> reached" once the download is in that state and its
//                                             run has ended, else "<tag> timeout <state now>"
//   <tag> save                                the exit save, then "<tag> saved"
//   <tag> exit                                the exit save, "<tag> saved", and the process ends at once
//                                             with its transfers still running, as the window's does
//
// "ready" is printed once the start-up jobs have registered what they found. At the end of its input
// the host shuts down in order (runs stopped as pauses) and exits 0.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "downloader/add_download.h"
#include "downloader/event_sink.h"
#include "startup/descriptor_limit.h"
#include "startup/startup.h"

namespace {

using namespace std::chrono_literals;
using quilvo::DownloadTask;

// Wakes the waits of the "wait" command whenever a download changes.
class ChangeSignal final : public quilvo::EventSink {
 public:
  void emit(std::string_view, std::string) override {
    {
      std::lock_guard lk(mu_);
      ++changes_;
    }
    cv_.notify_all();
  }
  // Waits for the next change, at most `d`.
  void wait_a_change(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    const auto seen = changes_;
    cv_.wait_for(lk, d, [&] { return changes_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned long changes_ = 0;
};

void say(const std::string& tag, const std::string& text) { std::cout << tag << ' ' << text << std::endl; }

std::string task_line(const DownloadTask& task) {
  std::ostringstream line;
  line << "task " << task.id << ' ' << quilvo::state_name(task.get_state()) << ' ';
  std::lock_guard lk(task.progress->mu);
  line << task.progress->received.load() << ' ';
  if (task.progress->total) line << *task.progress->total;
  else line << '-';
  line << ' ';
  for (std::size_t i = 0; i < task.progress->seg_progress.size(); ++i)
    line << (i ? "," : "") << task.progress->seg_progress[i];
  return line.str();
}

bool reached(quilvo::DownloadManager& manager, const std::string& id, const std::string& state) {
  auto task = manager.find_task(id);
  if (!task || quilvo::state_name(task->get_state()) != state) return false;
  auto run = quilvo::latest_run(*task);
  return !run || run->done();
}

void serve(quilvo::Application& app, ChangeSignal& changes) {
  quilvo::DownloadManager& manager = app.manager();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string tag, command;
    in >> tag >> command;
    if (command == "add") {
      quilvo::NewDownloadMeta meta;
      std::uint64_t connections = 0;
      in >> meta.url >> meta.segments >> connections;
      meta.connections = connections;
      auto added = quilvo::add_download(manager, meta);
      if (!added.ok()) {
        say(tag, "error " + added.error());
        continue;
      }
      say(tag, "added " + *added + " " + manager.find_task(*added)->dest_path.native());
    } else if (command == "list") {
      for (const auto& task : manager.list_tasks()) say(tag, task_line(*task));
      say(tag, "end");
    } else if (command == "resume") {
      std::string id;
      in >> id;
      auto resumed = quilvo::resume_task(manager, id);
      say(tag, resumed.ok() ? "ok" : "error " + resumed.error());
    } else if (command == "wait") {
      std::string id, state;
      long seconds = 0;
      in >> id >> state >> seconds;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!reached(manager, id, state) && std::chrono::steady_clock::now() < deadline) changes.wait_a_change(20ms);
      if (reached(manager, id, state)) {
        say(tag, "reached");
      } else {
        auto task = manager.find_task(id);
        say(tag, "timeout " + std::string(task ? quilvo::state_name(task->get_state()) : "missing"));
      }
    } else if (command == "save" || command == "exit") {
      app.save_all_blocking();
      say(tag, "saved");
      if (command == "exit") ::_exit(0);
    } else {
      say(tag, "error unknown command");
    }
  }
}

}  // namespace

int main() {
  // As the programs do, so a crash test under load runs out of descriptors where they would.
  quilvo::raise_open_file_limit();
  auto changes = std::make_shared<ChangeSignal>();
  auto app = quilvo::start_application({.events = changes});
  if (!app->wait_registered(60s)) {
    std::cout << "not ready" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  serve(*app, *changes);
  return 0;
}
