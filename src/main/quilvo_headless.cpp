// quilvo-headless: the program without its window, driven by JSON lines, for scripts, other tools and
// the tests.
// It starts as the application does (start_application, HOME from the environment) and hands every
// request to the same dispatcher the window uses. The protocol (docs/ARCHITECTURE.md, "Headless
// host"):
//
//   in, one a line:   {"id": N, "cmd": "name", "args": {...}}        ("args" may be left out)
//   out, one a line:  {"id":N,"ok":<answer>}  or  {"id":N,"err":"<text>"}
//                     {"id":null,"err":"<why>"} for a line that is no such request
//                     {"event":"download-updated","payload":{...}}
//
// Answers come as the commands finish, so possibly out of request order; lines are written whole by
// one writer thread, so they never interleave. At the end of input the host waits for the answers
// of every request it has read (at most a minute, and a stop signal ends the wait), runs the exit
// save, writes what is queued and exits 0; on SIGINT or SIGTERM it runs the exit save at once, writes
// what is queued and exits 0. Answers still to come then are not written: a command never keeps the
// host from ending. Like the window, it ends without stopping the transfers: they are saved "paused".
// A line nesting deeper than the program's JSON readers go is refused unread.
//
// Options that only tests set, from the environment:
//   QUILVO_HEADLESS_STALL_TIMEOUT_MS   a connection's idle time-out (default 60000)
//   QUILVO_HEADLESS_CA_FILE            a PEM file of extra trusted roots for HTTPS peers
//   QUILVO_HEADLESS_AUTO_RESUME_POLL_MS how often the auto-resume looks for a free slot (default 500)
//   QUILVO_HEADLESS_EXIT_WAIT_MS       how long the end of input waits for answers (default 60000)
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/command_dispatch.h"
#include "downloader/download_info.h"
#include "downloader/event_sink.h"
#include "downloader/file_ops.h"
#include "persistence/json_codec.h"
#include "startup/descriptor_limit.h"
#include "startup/instance_lock.h"
#include "startup/startup.h"

namespace {

// Every line the host writes goes through here: queued by any thread without waiting, written
// whole and in queue order by one thread, so a slow reader never holds up a download's thread.
class LineWriter {
 public:
  LineWriter() : thread_([this] { run(); }) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { finish(); }

  void push(std::string line) {
    line += '\n';
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  }

  // Writes every line queued so far and stops taking new ones.
  void finish() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::deque<std::string> batch;
      batch.swap(queue_);
      lk.unlock();
      std::string text;
      for (auto& line : batch) text += line;
      write_all(text);
      lk.lock();
    }
  }

  static void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody reads any more: the lines have nowhere to go
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::thread thread_;             // declared last: starts once the rest exists
};

class EventLines final : public quilvo::EventSink {
 public:
  explicit EventLines(LineWriter& out) : out_(out) {}
  void emit(std::string_view name, std::string payload) override {
    out_.push("{\"event\":" + quilvo::dump_compact(nlohmann::ordered_json(name)) + ",\"payload\":" + payload + "}");
  }

 private:
  LineWriter& out_;
};

std::string json_string(std::string_view text) { return quilvo::dump_compact(nlohmann::ordered_json(text)); }

void refuse_line(LineWriter& out, std::string_view why) { out.push("{\"id\":null,\"err\":" + json_string(why) + "}"); }

// The request on one line. Nesting is bounded while the line is parsed: the arguments are written out
// again for the dispatcher, one call deeper per level, and a line a hundred thousand levels deep
// would run the stack out. No reader of the program takes more levels than kMaxJsonDepth anyway.
nlohmann::json parse_request(std::string_view line, bool& too_deep) {
  using Event = nlohmann::json::parse_event_t;
  too_deep = false;
  return nlohmann::json::parse(
      line,
      [&too_deep](int depth, Event event, nlohmann::json&) {
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (opens && depth >= static_cast<int>(quilvo::kMaxJsonDepth)) too_deep = true;
        return !too_deep;  // from then on nothing more is kept
      },
      false);
}

void serve_line(quilvo::CommandContext& commands, LineWriter& out, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry nothing
  bool too_deep = false;
  const auto request = parse_request(line, too_deep);
  if (too_deep) return refuse_line(out, "request is nested too deeply");
  if (!request.is_object()) return refuse_line(out, "request is not a JSON object");
  const auto id = request.find("id");
  if (id == request.end() || !id->is_number_integer()) return refuse_line(out, "request has no whole-number \"id\"");
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return refuse_line(out, "request has no string \"cmd\"");
  const auto args = request.find("args");
  const std::string args_json = args == request.end() ? "{}" : quilvo::dump_compact(*args);
  const std::string name = cmd->get<std::string>();

  auto respond = [&out, prefix = "{\"id\":" + id->dump()](bool ok, std::string text) {
    out.push(ok ? prefix + ",\"ok\":" + text + "}" : prefix + ",\"err\":" + json_string(text) + "}");
  };
  if (!quilvo::invoke_handler(commands, name, args_json, respond)) respond(false, "Command " + name + " not found");
}

std::optional<long> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) return std::nullopt;
  return value;
}

std::chrono::milliseconds exit_wait_from_environment() {
  return std::chrono::milliseconds(env_number("QUILVO_HEADLESS_EXIT_WAIT_MS").value_or(60000));
}

quilvo::StartupOptions options_from_environment(std::shared_ptr<quilvo::EventSink> events) {
  quilvo::StartupOptions options;
  options.events = std::move(events);
  if (auto ms = env_number("QUILVO_HEADLESS_STALL_TIMEOUT_MS")) options.stall_timeout = std::chrono::milliseconds(*ms);
  if (auto ms = env_number("QUILVO_HEADLESS_AUTO_RESUME_POLL_MS"))
    options.auto_resume_poll = std::chrono::milliseconds(*ms);
  if (const char* ca = std::getenv("QUILVO_HEADLESS_CA_FILE")) options.trust.ca_file = ca;
  return options;
}

enum class Ending { EndOfInput, Signal };

// Reads requests until the input ends or a stop signal comes.
Ending serve(quilvo::CommandContext& commands, LineWriter& out, int signal_fd) {
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Ending::EndOfInput;
    }
    if (fds[1].revents & POLLIN) return Ending::Signal;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) serve_line(commands, out, pending);  // a last line without its line feed
      return Ending::EndOfInput;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      serve_line(commands, out, std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
}

// At the end of input: waits for the answers of the requests read so far, at most `limit`, and a stop
// signal ends the wait at once. A command still busy then (a digest of a file on a stalled disk) is
// left behind: the process ends without it.
void wait_for_answers(quilvo::CommandContext& commands, int signal_fd, std::chrono::milliseconds limit) {
  // How often the signal is looked at while the commands are waited for.
  constexpr std::chrono::milliseconds kSignalLook{50};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (commands.wait_commands_for(std::clamp<std::chrono::nanoseconds>(left, {}, kSignalLook))) return;
    if (left <= kSignalLook) return;
    pollfd signal{signal_fd, POLLIN, 0};
    if (::poll(&signal, 1, 0) > 0) return;
  }
}

}  // namespace

int main() {
  quilvo::raise_open_file_limit();
  // The stop signals are taken through a descriptor, so every thread started below inherits the
  // mask and none of them is interrupted by one.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const quilvo::Fd signal_fd(::signalfd(-1, &stops, SFD_CLOEXEC));
  if (!signal_fd.valid()) {
    std::perror("quilvo-headless: signalfd");
    return 1;
  }
  // One program per data folder, as the window: a second host would resume the same downloads into
  // the same part files.
  const std::filesystem::path data = quilvo::data_folder(quilvo::home_folder(std::getenv("HOME")));
  if (const quilvo::Result<quilvo::Unit> ours = quilvo::claim_data_folder(data, ::geteuid()); !ours.ok()) {
    std::fprintf(stderr, "quilvo-headless: %s\n", ours.error().c_str());
    return 1;
  }
  const quilvo::InstanceLock lock = quilvo::InstanceLock::acquire(data);
  if (lock.outcome() == quilvo::InstanceLock::Outcome::HeldByOther) {
    std::fprintf(stderr, "quilvo-headless: another copy runs on the data folder %s; nothing was touched\n",
                 data.c_str());
    return 0;
  }

  auto out = std::make_unique<LineWriter>();
  auto app = quilvo::start_application(options_from_environment(std::make_shared<EventLines>(*out)));
  auto commands = std::make_unique<quilvo::CommandContext>(*app);

  if (serve(*commands, *out, signal_fd.get()) == Ending::EndOfInput)
    wait_for_answers(*commands, signal_fd.get(), exit_wait_from_environment());
  app->save_all_blocking();
  out->finish();
  // As the window does: the transfers still running are not stopped, their records say "paused".
  std::_Exit(0);
}
