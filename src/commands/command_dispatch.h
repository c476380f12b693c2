#pragma once
// The command layer's one entry: the page (through the window) and the headless host hand every
// application command here as a name and the JSON text of its arguments, and get one answer back.
//
// A known name becomes a thread of its own that reads the arguments, runs the command and answers;
// the caller's thread only matches the name and starts that thread, so the UI thread never waits
// for a command. Commands run concurrently and may answer in any order.
//
// Argument errors are English and fixed: "invalid args `{key}` for command `{command}`: {reason}",
// the reason being "command {command} missing required key {key}" or the JSON reader's own text
// ("invalid type: integer `5`, expected a string", ...). A command's own failures are its Spanish
// texts, unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/download_manager.h"
#include "downloader/job_runner.h"
#include "persistence/history_list.h"

namespace quilvo {

class Application;

// A command of the program's one table of commands (command_dispatch.cpp), which lists each once:
// its name as the page sends it, whether it reads arguments, and its handler. Matching, naming and
// dispatch all read that table; a Command is a place in it.
struct Command {
  std::uint8_t index;
  bool operator==(const Command&) const = default;
};

// The command a name names, compared byte for byte (case counts, nothing is trimmed); none for any
// other name. Allocates nothing.
std::optional<Command> match_command(std::string_view name) noexcept;
std::string_view command_name(Command command) noexcept;
// Every command's name, in the table's order.
std::vector<std::string_view> command_names();

// Receives one call's answer: ok with the result as compact JSON ("null" for a command without a
// value), or not ok with the error text as the page shows it. Called exactly once per call, on the
// command's thread (on the caller's when no thread could be had); it must not block for long. The
// shell's CommandReply fits: `[reply](bool ok, std::string t) { ok ? reply.resolve(t) : reply.reject(t); }`.
using Responder = std::function<void(bool ok, std::string text)>;

// What the commands reach: the one manager and the one history of the program, and the threads of
// the commands in flight. Build one per program, after the Application and destroyed before it: the
// destructor waits for every command thread still running (none is ever detached), for as long as
// they take. A host that must end whatever a command does (the exit) waits with wait_commands_for
// and then ends the process without destroying the context.
class CommandContext {
 public:
  // `start_thread` starts the commands' threads; tests replace it to play a system out of threads.
  CommandContext(DownloadManager& manager, HistoryList& history, ThreadStarter start_thread = start_system_thread);
  explicit CommandContext(Application& app);
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;
  ~CommandContext();

  DownloadManager& manager() noexcept { return manager_; }
  HistoryList& history() noexcept { return history_; }
  // Held by set_settings from storing the settings to the end of writing "settings.json", so two
  // overlapping calls cannot leave the file holding other settings than the ones in force.
  std::mutex& settings_write() noexcept { return settings_write_; }
  // Starts a command's thread; fails with the system's words when there is none to be had.
  Result<std::shared_ptr<JobHandle>> start(std::function<void()> work);
  // Waits at most `limit` for every command started so far, and for those they start meanwhile; true
  // when every one has answered, false when one is still busy.
  bool wait_commands_for(std::chrono::nanoseconds limit);

 private:
  DownloadManager& manager_;
  HistoryList& history_;
  std::mutex settings_write_;
  // Declared last: joined before anything the commands use goes away.
  JobRunner runner_;
};

// Takes one call. False, with `respond` never called, when `command` is no command name (the
// caller answers "Command {} not found" with the name as sent). True otherwise: the call now
// belongs to a thread of its own that answers through `respond` once; when no thread can be had
// the call is answered at once, on this thread, with the system's words. `args_json` is the text
// the page sent ("{}" when none); text that is not a JSON object (a NUL byte anywhere makes it none,
// json_input.h) counts as an object without keys, and a key repeated at any depth keeps its last
// value. Never blocks on a command.
bool invoke_handler(CommandContext& context, std::string_view command, std::string args_json, Responder respond);

}  // namespace quilvo
