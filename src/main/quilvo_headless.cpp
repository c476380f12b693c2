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
#include <cstdint>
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
#include "downloader/heap_memory.h"
#include "downloader/json_input.h"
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

// Why a line is no request.
enum class LineFault { None, TooDeep, NotAnObject, NoId, NoCmd };

// One request line read without building a document of it (nlohmann's SAX events): the id and the
// command are kept, and the arguments are handed on as the bytes they were written in, as the page's
// are. A document and its arguments written out again held a line four times over (938 MiB for a
// 200 MB line); this way what comes on top of the line is nlohmann's lexer, which holds its longest
// string token twice. A member of the top object given twice counts by its last value, as in a
// document. Nesting deeper than kMaxJsonDepth, which no reader of the program takes, stops the
// reading there.
class RequestReader {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // Reads `line` whole; a NUL byte anywhere makes it no JSON text (json_input.h).
  explicit RequestReader(std::string_view line) : line_(line) {
    if (quilvo::first_nul(line) != std::string_view::npos) {
      fault_ = LineFault::NotAnObject;
      return;
    }
    const char* reached = line.data();
    reached_ = &reached;
    const quilvo::TrackedChars first{line.data(), &reached};
    const quilvo::TrackedChars last{line.data() + line.size(), &reached};
    const bool parsed = nlohmann::json::sax_parse(first, last, this);
    reached_ = nullptr;
    if (too_deep_) fault_ = LineFault::TooDeep;
    else if (!parsed || !top_is_object_) fault_ = LineFault::NotAnObject;
    else if (!id_) fault_ = LineFault::NoId;
    else if (!cmd_) fault_ = LineFault::NoCmd;
  }

  LineFault fault() const noexcept { return fault_; }
  const std::string& id() const noexcept { return *id_; }  // the whole number as written out again
  const std::string& cmd() const noexcept { return *cmd_; }
  const std::optional<Span>& args() const noexcept { return args_; }

  // nlohmann's SAX interface.
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t n) { return whole_number(std::to_string(n)); }
  bool number_unsigned(std::uint64_t n) { return whole_number(std::to_string(n)); }
  bool number_float(double, const std::string&) { return number(); }
  bool string(std::string& text) {
    if (depth_ == 1 && member_ == Member::Cmd) cmd_ = std::move(text);
    return scalar();
  }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ != 1) return true;
    member_ = name == "id" ? Member::Id : name == "cmd" ? Member::Cmd : name == "args" ? Member::Args : Member::Other;
    // The last value of a member is the one that counts: an earlier one is forgotten here.
    if (member_ == Member::Id) id_.reset();
    if (member_ == Member::Cmd) cmd_.reset();
    if (member_ == Member::Args) {
      args_.reset();
      key_end_ = static_cast<std::size_t>(*reached_ - line_.data());
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member { Other, Id, Cmd, Args };

  bool whole_number(std::string text) {
    if (depth_ == 1 && member_ == Member::Id) id_ = std::move(text);
    return number();
  }
  // The lexer has read one byte past a number when it reports it.
  bool number() {
    number_ = true;
    const bool ok = scalar();
    number_ = false;
    return ok;
  }
  bool scalar() {
    if (depth_ == 1) member_done();
    return true;
  }
  bool open() {
    if (depth_ >= quilvo::kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 1) member_done();
    return true;
  }
  // The value of a member of the top object has been read whole.
  void member_done() {
    if (member_ != Member::Args) return;
    // The value starts past the white space and the colon after its key (the grammar allows nothing
    // else there), and ends where the lexer stopped, less the byte it read past a number.
    std::size_t begin = key_end_;
    while (begin < line_.size() && std::string_view(" \t\r\n:").find(line_[begin]) != std::string_view::npos) ++begin;
    std::size_t end = static_cast<std::size_t>(*reached_ - line_.data());
    if (number_ && end > begin && (line_[end - 1] < '0' || line_[end - 1] > '9')) --end;
    args_ = Span{begin, end};
  }

  std::string_view line_;
  const char* const* reached_ = nullptr;  // while parsing: how far the lexer has read
  std::size_t depth_ = 0;                 // containers open
  bool top_is_object_ = false;
  bool too_deep_ = false;
  bool number_ = false;
  Member member_ = Member::Other;  // the member of the top object whose value is being read
  std::size_t key_end_ = 0;        // just past the key of "args"
  std::optional<std::string> id_;
  std::optional<std::string> cmd_;
  std::optional<Span> args_;
  LineFault fault_ = LineFault::None;
};

std::string_view fault_text(LineFault fault) {
  switch (fault) {
    case LineFault::None: return "";
    case LineFault::TooDeep: return "request is nested too deeply";
    case LineFault::NotAnObject: return "request is not a JSON object";
    case LineFault::NoId: return "request has no whole-number \"id\"";
    case LineFault::NoCmd: return "request has no string \"cmd\"";
  }
  return "";
}

void serve_line(quilvo::CommandContext& commands, LineWriter& out, std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines carry nothing
  const RequestReader request(line);
  if (request.fault() != LineFault::None) return refuse_line(out, fault_text(request.fault()));
  const std::string name = request.cmd();
  auto respond = [&out, prefix = "{\"id\":" + request.id()](bool ok, std::string text) {
    out.push(ok ? prefix + ",\"ok\":" + text + "}" : prefix + ",\"err\":" + json_string(text) + "}");
  };
  std::string args_json = "{}";
  if (const auto& args = request.args()) {
    // The line itself becomes the arguments: a long one is not copied again.
    line.resize(args->end);
    line.erase(0, args->begin);
    args_json = std::move(line);
  }
  if (!quilvo::invoke_handler(commands, name, std::move(args_json), respond))
    respond(false, "Command " + name + " not found");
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

// Cuts standard input into lines. Each byte is searched for the line feed once: a line that comes in
// thousands of reads is searched in its new bytes only (searched from its start after every read, a
// 200 MB line took 22 s).
class LineSplitter {
 public:
  // How much one read brings at most.
  static constexpr std::size_t kReadSize = 64 * 1024;

  void append(std::string_view bytes) {
    // What is left before a read is the start of a line that began in the last read: a short move.
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    pending_.append(bytes);
  }

  // The next whole line, without its line feed; none until more bytes come.
  std::optional<std::string> next_line() {
    const std::size_t end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size();
      return std::nullopt;
    }
    std::string line;
    if (end - start_ <= kReadSize) {
      line.assign(pending_, start_, end - start_);
      start_ = scanned_ = end + 1;
      return line;
    }
    // A line of many reads is taken with the buffer that holds it, not copied: only the bytes after
    // it, from the last read, are.
    std::string after = pending_.substr(end + 1);
    pending_.resize(end);
    pending_.erase(0, start_);
    line = std::move(pending_);
    pending_ = std::move(after);
    start_ = scanned_ = 0;
    return line;
  }

  // The bytes after the last line feed, at the end of input.
  std::string rest() {
    pending_.erase(0, start_);
    start_ = scanned_ = 0;
    return std::move(pending_);
  }

 private:
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // pending_ holds no line feed from start_ up to here
};

// Reads requests until the input ends or a stop signal comes.
Ending serve(quilvo::CommandContext& commands, LineWriter& out, int signal_fd) {
  LineSplitter lines;
  char buffer[LineSplitter::kReadSize];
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
      // A last line without its line feed.
      if (std::string last = lines.rest(); !last.empty()) serve_line(commands, out, std::move(last));
      return Ending::EndOfInput;
    }
    lines.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (std::optional<std::string> line = lines.next_line()) serve_line(commands, out, std::move(*line));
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
  quilvo::limit_heap_arenas();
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
