#pragma once
// quilvo-headless as a child of a benchmark, with pipes on its standard input and output: requests
// written as lines, answers matched by their id, event lines counted and handed to a callback.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quilvo::bench {

class HeadlessHost {
 public:
  // Called on the reader thread with every event line, whole; it must not call the host.
  using EventLine = std::function<void(std::string_view line)>;

  // Starts `program` with HOME set to `home`; throws std::runtime_error when it cannot be started.
  HeadlessHost(const std::filesystem::path& program, const std::filesystem::path& home, EventLine on_event = {})
      : on_event_(std::move(on_event)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("HOME=")) env_text.emplace_back(*e);
    env_text.push_back("HOME=" + home.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("cannot start " + path);
    }
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;
  ~HeadlessHost() { finish(); }

  pid_t pid() const noexcept { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }
  // Sends a request and gives its id.
  long request(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const long id = ++last_id_;
    send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
  }
  // Waits at most a minute for the answer line of a request id; throws std::runtime_error after it.
  nlohmann::json answer(long id) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return answers_.contains(id); }))
      throw std::runtime_error("no answer to " + std::to_string(id));
    nlohmann::json a = std::move(answers_[id]);
    answers_.erase(id);
    return a;
  }
  std::uint64_t events() const { return events_.load(); }
  std::uint64_t event_bytes() const { return event_bytes_.load(); }

  // Ends the input, waits for the host to exit and gives what the system counted of it (zeros once
  // it was already waited for).
  rusage finish() {
    rusage usage{};
    if (pid_ < 0) return usage;
    ::close(to_);
    int status = 0;
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    reader_.join();
    ::close(from_);
    return usage;
  }

 private:
  void read_lines() {
    std::string pending;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(from_, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending.data() + start, end - start);
        if (line.starts_with("{\"event\":")) {
          ++events_;
          event_bytes_ += line.size() + 1;
          if (on_event_) on_event_(line);
          continue;
        }
        nlohmann::json a = nlohmann::json::parse(line, nullptr, false);
        if (!a.is_object() || !a["id"].is_number_integer()) continue;
        const long id = a["id"].get<long>();
        {
          std::lock_guard lk(mu_);
          answers_[id] = std::move(a);
        }
        cv_.notify_all();
      }
      pending.erase(0, start);
    }
  }

  EventLine on_event_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  long last_id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, nlohmann::json> answers_;  // guarded by mu_
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> event_bytes_{0};
  std::thread reader_;  // declared last: starts once the rest exists
};

}  // namespace quilvo::bench
