#pragma once
// A stand-in for the command dispatcher, for driving the real window: a few commands with known
// answers, events on demand, and a record of every call, save and set-up.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_backend.h"

namespace quilvo::testing {

// One "download-updated" record with all 27 keys the page reads.
nlohmann::ordered_json download_info(const std::string& id, const std::string& state, const std::string& filename,
                                     std::uint64_t received, std::uint64_t total, std::uint64_t speed_bps);

class FakeBackend final : public shell::ShellBackend {
 public:
  struct Call {
    std::string command;
    std::string args_json;
  };

  // Answers, all from a worker thread unless said otherwise:
  //   get_state                -> { downloads: the list given to set_downloads, proxy, settings, default_dir }
  //   list_interfaces, take_auto_resume_notice -> []
  //   echo { value }           -> value
  //   fail { text }            -> rejected with text
  //   emit { count, here }     -> emits `count` "download-updated" events ({ seq, filename }) and only then
  //                               answers count; with `here` true on the calling (main) thread, before
  //                               the main loop can deliver any of them
  //   drop                     -> taken, never answered
  //   anything else            -> not a command
  FakeBackend() = default;
  ~FakeBackend() override;

  bool invoke(const std::string& command, std::string args_json, shell::CommandReply reply) override;
  void attach_events(EventSink& sink) override { sink_ = &sink; }
  void window_ready() override;
  void exit_save() override;

  void set_downloads(nlohmann::ordered_json list);
  std::vector<Call> calls() const;
  std::size_t count_calls(const std::string& command) const;
  int saves() const { return saves_.load(); }
  int readies() const { return readies_.load(); }
  EventSink* sink() const { return sink_; }
  // Waits for every worker started so far.
  void join_workers();

  // Child-process mode: every call, set-up and save is also written to stdout as one line
  // ("call NAME", "ready", "save"), and `throw_in` ("invoke", "invoke:COMMAND" for that command alone,
  // "ready" or "save") throws there.
  void log_to_stdout(std::string throw_in);

 private:
  void spawn(std::function<void()> work);
  void log(const std::string& line) const;

  mutable std::mutex mu_;  // guards calls_, downloads_, workers_
  std::vector<Call> calls_;
  nlohmann::ordered_json downloads_ = nlohmann::ordered_json::array();
  std::vector<std::thread> workers_;
  EventSink* sink_ = nullptr;
  std::atomic<int> saves_{0};
  std::atomic<int> readies_{0};
  bool log_to_stdout_ = false;
  std::string throw_in_;
};

}  // namespace quilvo::testing
