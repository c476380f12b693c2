/*
 * Starts a peer program with pipes on its three standard streams and lets a test wait for its
 * output, its exit or its listening port. A reader thread moves stdout and stderr into buffers
 * under mutex_ and signals changed_, on which the output waits sleep; the exit and port waits
 * poll. Destruction keeps a fixed order: stop the process group, wake the reader through its own
 * pipe, join it, and only then close the descriptors it was polling. Free functions build on this
 * to run a short command, or stand alone to read a process's /proc entry and check for a tool.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

extern char** environ;

namespace quilvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
// How often state that offers no notification (exit status, /proc) is re-checked.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::array<int, 2> make_pipe() {
  std::array<int, 2> fds{-1, -1};
  // O_CLOEXEC: another test thread spawning at the same moment must not inherit our ends.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return fds;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> build_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    // With the '=' in the prefix, a change to HOME leaves HOMEPAGE alone. Old entries go before
    // the new one is added, so a name appears once and the last change to it wins.
    const std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are in use. The
// closing null pointer ends the list for the spawn call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Socket inodes listening on the port, from the kernel's own tables.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      // State 0A is a listening socket. The local field is address:port in hex, so a port written
      // 1F90 is 8080.
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

bool holds_any_socket(pid_t pid, const std::set<std::string>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // If the process is already gone, ec makes this the end iterator and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken from
    // position 8, giving "12345".
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<EnvChange> env, std::filesystem::path working_dir)
    : argv_(std::move(argv)) {
  if (argv_.empty()) throw std::invalid_argument("ChildProcess needs a program");
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto wake = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack close-on-exec, so the child keeps its ends as 0, 1 and 2 while
  // the original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group numbered by its own pid, which is what lets
  // stop() signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec too; a SIGTERM blocked in the spawning thread would otherwise
  // stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals survive exec; a peer must not inherit the test runner's SIG_IGN.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  auto args = argv_;
  auto env_strings = build_environment(env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env_strings);
  const int rc = ::posix_spawnp(&pid_, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number. A constructor that throws runs no destructor, so the
  // ends still open must be closed here.
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0], wake[0], wake[1]}) ::close(fd);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv_[0]);
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
  // Started last, because the thread uses the descriptors stored just above.
  reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  stop();
  // End of file may never come if a descendant that left the group still holds an output pipe, so
  // this byte ends the reader's poll and lets the join return.
  if (wake_write_fd_ >= 0) {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_write_fd_, &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
}

void ChildProcess::read_output() {
  bool out_open = true;
  bool err_open = true;
  std::array<char, 16384> buf{};
  while (out_open || err_open) {
    // poll ignores a negative descriptor and leaves its revents at 0, so a stream that has ended
    // is not read again.
    std::array<pollfd, 3> fds{
        {{out_open ? stdout_fd_ : -1, POLLIN, 0}, {err_open ? stderr_fd_ : -1, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may be reported without POLLIN; the read then returns 0 and the stream is marked
      // as ended.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        if (i == 0) {
          // Final text without a newline still counts as a line: "a\r\nb" followed by end of file
          // gives "a" and "b".
          if (!stdout_partial_.empty()) stdout_lines_.push_back(std::move(stdout_partial_));
          stdout_partial_.clear();
          stdout_closed_ = true;
        }
      } else if (i == 1) {
        stderr_.append(buf.data(), static_cast<std::size_t>(n));
      } else {
        stdout_all_.append(buf.data(), static_cast<std::size_t>(n));
        stdout_partial_.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t newline;
        // A read can stop anywhere in a line, so "rea" waits in stdout_partial_ until "dy\n"
        // completes it as "ready".
        while ((newline = stdout_partial_.find('\n')) != std::string::npos) {
          std::string line = stdout_partial_.substr(0, newline);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          stdout_lines_.push_back(std::move(line));
          stdout_partial_.erase(0, newline + 1);
        }
      }
      changed_.notify_all();
    }
  }
  // Also reached after a wake-up or a poll error, so that waiters are released in those cases too.
  std::lock_guard lock(mutex_);
  stdout_closed_ = true;
  streams_closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) {
  return wait_for_line_where([&](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

std::optional<std::string> ChildProcess::wait_for_line_where(const std::function<bool(const std::string&)>& pred,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each wake-up scans from the first line, so a line printed before the call is found. Lines are
  // checked before stdout_closed_, so a match in the last output still counts.
  changed_.wait_until(lock, Clock::now() + timeout, [&] {
    for (const auto& line : stdout_lines_) {
      if (pred(line)) {
        found = line;
        return true;
      }
    }
    return stdout_closed_;
  });
  return found;
}

bool ChildProcess::wait_output_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, Clock::now() + timeout, [&] { return streams_closed_; });
}

std::vector<std::string> ChildProcess::stdout_lines() const {
  std::lock_guard lock(mutex_);
  return stdout_lines_;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_all_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool ChildProcess::write_stdin(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  // A child that already exited must cost us EPIPE, not a SIGPIPE that ends the test run.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool ok = true;
  while (!data.empty()) {
    // A write may take just part of the data, and it blocks while the pipe is full and the child
    // is not reading.
    const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok) {
    const timespec zero{0, 0};
    // The failed write leaves SIGPIPE pending on this thread. It must be taken off before the old
    // mask returns, or it would be delivered then; the zero timeout ends the loop once none is
    // pending.
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<int> ChildProcess::try_reap() {
  // waitpid can collect an exit only once, so the result is kept in status_ for later calls.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode_status(status);
  else if (r < 0) status_ = -1;  // not our child any more: nothing left to reap
  return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Checked before the deadline, so even a zero timeout looks once.
    if (auto status = try_reap()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ChildProcess::running() { return !try_reap().has_value(); }

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // Later calls, such as the destructor's after an explicit stop, return the stored status without
  // signalling the group again.
  if (stopped_) return status_.value_or(-1);
  stopped_ = true;
  // A child that reads its stdin to the end gets the chance to finish by itself.
  close_stdin();
  if (!try_reap()) {
    ::kill(-pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      wait(std::chrono::seconds(30));
    }
  }
  // Whatever the leader left behind in its group (workers) goes too.
  ::kill(-pid_, SIGKILL);
  return status_.value_or(-1);
}

bool ChildProcess::wait_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (try_reap()) return false;
    const auto inodes = listening_inodes(port);
    // Looks at the leader's own descriptors; a socket held just by a process it forked does not
    // count.
    if (!inodes.empty() && holds_any_socket(pid_, inodes)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string ChildProcess::describe() {
  std::ostringstream out;
  for (const auto& arg : argv_) out << arg << ' ';
  out << "(pid " << pid_ << ") ";
  if (auto status = try_reap()) out << "exited with status " << *status;
  else out << "is still running";
  auto err = stderr_text();
  // Keeps the last 4000 bytes, where the reason for an exit usually stands.
  if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
  if (!err.empty()) out << "; its stderr:\n" << err;
  return out.str();
}

CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv));
  child.close_stdin();
  CommandResult result;
  if (auto status = child.wait(timeout)) {
    result.exit_code = *status;
    // Exit can be seen before the reader has drained the pipes. The wait is bounded because a
    // surviving descendant may hold them open.
    child.wait_output_closed(std::chrono::seconds(10));
  } else {
    // exit_code keeps its -1, and the output captured so far is still returned.
    child.stop();
  }
  result.out = child.stdout_text();
  result.err = child.stderr_text();
  return result;
}

std::optional<std::string> read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Text read before the failure is dropped, so a caller never takes a part for the whole.
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::optional<std::string> line = read_to_end(fd);
  ::close(fd);
  if (!line) return std::nullopt;
  // pid (name) state ppid ...: the name may hold spaces and parentheses, so read around the last ')'.
  const auto open = line->find('(');
  const auto close = line->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = line->substr(open + 1, close - open - 1);
  int parent = 0;
  // Parsing starts after the last ')': "7 (a) b) S 1" gives the name "a) b", state 'S' and parent
  // 1.
  if (std::sscanf(line->c_str() + close + 1, " %c %d", &stat.state, &parent) != 2) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  return stat;
}

void require_tool(const std::filesystem::path& path) {
  struct stat st {};
  // The regular-file test matters because a directory can pass the X_OK check as well.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return;
  const std::string message =
      "required tool " + path.string() + " is missing or not executable: run scripts/setup to install it";
  ADD_FAILURE() << message;
  throw MissingTool(message);
}

}  // namespace quilvo::testing
