#pragma once
// What the shell needs of the rest of the program: a dispatcher for the application's commands, a
// place to send events, a set-up hook and the exit save. The shell never sees the engine.
#include <functional>
#include <memory>
#include <string>

#include "downloader/event_sink.h"

namespace quilvo::shell {

// The answer to one call from the page. Copies share one call: the first resolve or reject wins and
// later ones are ignored. Safe from any thread and never blocks (the answer is queued to the main
// loop). When the last copy goes away unanswered the page's call is rejected with
// "Command {} was dropped without an answer", so no promise of the page waits forever.
class CommandReply {
 public:
  // `deliver` gets the single answer (ok, text) on the thread that answers; it must not block.
  using Deliver = std::function<void(bool ok, std::string text)>;
  CommandReply(std::string command, Deliver deliver);

  const std::string& command() const;
  // `json`: the result as compact JSON text ("null" for a command that returns nothing). The page's
  // promise resolves with it parsed; text that is not JSON rejects the call.
  void resolve(std::string json) const;
  // `text`: the error as the page shows it (the backend's Spanish text, unchanged).
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;

  // One application command from our page (never from another origin; the shell has checked).
  // Main thread; must not block: long work goes to the backend's own threads. Returns false when
  // `command` is no command name: the shell then rejects the call with "Command {} not found" and
  // `reply` must be left unanswered. Returns true when the call now belongs to the backend, which
  // answers `reply` once, later, from any thread. `args_json` is the JSON text the page sent
  // ("{}" when it sent no arguments).
  virtual bool invoke(const std::string& command, std::string args_json, CommandReply reply) = 0;

  // Where events for the page go from now on ("download-updated" with a DownloadInfo as payload).
  // Called once, on the main thread, once the page's load has been asked for and before the main loop
  // runs (so before the page can call anything or receive an event). `sink` lives as long as the
  // shell (in the program: until the process ends); its emit is safe from any thread, never blocks
  // and keeps order.
  virtual void attach_events(EventSink& sink) = 0;

  // Called once on the main thread after the window exists and the event loop runs (the set-up hook:
  // start restoring the saved downloads here). Must not block.
  virtual void window_ready() = 0;

  // Saves everything, blocking, on the main thread. Runs when the window is asked to close (the close
  // button, a logout, SIGTERM/SIGINT/SIGHUP) and again after the event loop has ended.
  virtual void exit_save() = 0;
};

}  // namespace quilvo::shell
