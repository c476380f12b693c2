#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quilvo::testing {

// Sets (value) or removes (nullopt) one variable in the child's environment.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// A peer program started without a shell. It runs in its own process group
// so that stopping it also stops whatever it forked (nginx workers).
// stdin is a pipe the child keeps until close_stdin() or destruction; stdout
// and stderr are captured. Output accessors are safe from any thread; the
// lifecycle calls (wait, stop) belong to the owning thread.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::vector<EnvChange> env = {},
                        std::filesystem::path working_dir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::vector<std::string>& argv() const noexcept { return argv_; }

  // First stdout line (ever) that starts with prefix; nullopt once the
  // deadline passes or stdout closes without one.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout);
  // The same for the first line (ever) that satisfies pred; pred runs under the output lock.
  std::optional<std::string> wait_for_line_where(const std::function<bool(const std::string&)>& pred,
                                                 std::chrono::milliseconds timeout);
  std::vector<std::string> stdout_lines() const;
  std::string stdout_text() const;
  std::string stderr_text() const;

  bool write_stdin(std::string_view data);
  void close_stdin();

  // Exit code, or 128 + signal number; nullopt if still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM to the group, SIGKILL after grace; always reaps. Returns as wait().
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // True once this process (not some other program) listens on 127.0.0.x:port;
  // false when it exits first or the deadline passes.
  bool wait_listening(std::uint16_t port, std::chrono::milliseconds timeout);

  // True once the child's stdout and stderr reached end of file.
  bool wait_output_closed(std::chrono::milliseconds timeout);

  // Command line, pid, exit status and the end of stderr, for failure messages.
  std::string describe();

 private:
  void read_output();
  std::optional<int> try_reap();

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool stopped_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_partial_;
  std::vector<std::string> stdout_lines_;
  std::string stdout_all_;
  std::string stderr_;
  bool stdout_closed_ = false;
  bool streams_closed_ = false;
  std::thread reader_;
};

struct CommandResult {
  int exit_code = -1;  // 128 + signal when killed; -1 when it outran the deadline
  std::string out;
  std::string err;
};

// Runs a short tool (openssl, ...) to completion within the deadline.
CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// What the kernel's /proc/PID/stat tells of a process; none once it is gone. A process may end and be
// reaped between any two looks, even between the open of that file and its read (which then fails
// with ESRCH): that is the process being gone, never an error.
struct ProcessStat {
  std::string name;  // the command name, as the kernel keeps it (at most 15 bytes)
  char state = 0;    // 'R', 'S', 'D', 'Z' (ended, not yet waited for), ...
  pid_t parent = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);
// The rest of what `fd` reads, to its end; none when a read fails. Nothing throws.
std::optional<std::string> read_to_end(int fd);

// Fails the current test, with a message naming the tool and scripts/setup,
// when path is not an executable file; throws MissingTool so the caller stops.
struct MissingTool : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void require_tool(const std::filesystem::path& path);

}  // namespace quilvo::testing
