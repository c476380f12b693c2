// A real process of the program killed in the middle of a multi-part download, or ended by the exit
// save with its transfer still running, and started again on the same home folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/part_files.h"
#include "persistence/history_entry.h"
#include "persistence/task_records.h"
#include "support/child_process.h"
#include "support/content.h"
#include "support/nginx.h"
#include "support/read_gate.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::download_files;
using testing::read_file;
using testing::saved_history_in;
using testing::saved_record_at;
using testing::TempDir;

constexpr std::uint64_t kSize = std::uint64_t{16} << 20;
constexpr std::uint64_t kSegments = 4;
constexpr std::uint64_t kSeed = 7;
// Four connections at 2 MB/s each take about two seconds for the file: time enough to be caught.
constexpr const char* kThrottle = "limit_rate 2m;";

// The test host (tests/host/headless_host.cpp) on a home folder of its own.
class Host {
 public:
  explicit Host(const fs::path& home) : process_({QUILVO_TEST_HOST}, {{"HOME", home.string()}}) {
    ready_ = process_.wait_for_line("ready", 60s).has_value();
    EXPECT_TRUE(ready_) << process_.describe();
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_.pid(); }

  // Sends a command; its answer lines without their tag, up to the one that begins with `last`
  // (any line when empty).
  std::vector<std::string> ask(const std::string& command, const std::string& last = "",
                               std::chrono::milliseconds timeout = 60s) {
    const std::string tag = std::to_string(++tag_) + " ";
    process_.write_stdin(tag + command + "\n");
    std::vector<std::string> answer;
    if (!process_.wait_for_line(tag + last, timeout)) {
      ADD_FAILURE() << "no answer to '" << command << "': " << process_.describe();
      return answer;
    }
    for (const auto& line : process_.stdout_lines())
      if (line.starts_with(tag)) answer.push_back(line.substr(tag.size()));
    return answer;
  }
  std::string ask_one(const std::string& command, std::chrono::milliseconds timeout = 60s) {
    auto answer = ask(command, "", timeout);
    return answer.empty() ? std::string() : answer.back();
  }

  void kill() {
    if (killed_) return;
    killed_ = true;
    ::kill(process_.pid(), SIGKILL);
    EXPECT_EQ(process_.wait(10s), 128 + SIGKILL);
  }
  std::optional<int> wait_exit() { return process_.wait(10s); }

 private:
  ChildProcess process_;
  bool ready_ = false;
  bool killed_ = false;
  unsigned tag_ = 0;
};

struct Listed {
  std::string state;
  std::uint64_t received = 0;
  std::vector<std::uint64_t> counts;
};

std::optional<Listed> listed(Host& host, const std::string& id) {
  for (const auto& line : host.ask("list", "end")) {
    std::istringstream in(line);
    std::string word, task_id, total, counts;
    Listed l;
    in >> word >> task_id >> l.state >> l.received >> total >> counts;
    if (word != "task" || task_id != id) continue;
    std::istringstream list(counts);
    for (std::string n; std::getline(list, n, ',');) l.counts.push_back(std::stoull(n));
    return l;
  }
  return std::nullopt;
}

struct Added {
  std::string id;
  fs::path dest;
};

Added add(Host& host, const std::string& url) {
  std::istringstream in(host.ask_one("add " + url + " " + std::to_string(kSegments) + " " + std::to_string(kSegments)));
  std::string word;
  Added a;
  std::string dest;
  in >> word >> a.id >> dest;
  EXPECT_EQ(word, "added");
  a.dest = dest;
  return a;
}

std::vector<std::uint64_t> part_sizes(const fs::path& dest) {
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t i = 0; i < kSegments; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(PartFiles{dest, dest.filename(), 0}.path(i), ec);
    sizes.push_back(ec ? 0 : size);
  }
  return sizes;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) { return std::accumulate(v.begin(), v.end(), std::uint64_t{0}); }

// Looks at the files every few milliseconds until `ready` holds; false at the deadline.
bool wait_on_disk(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The second start: the download is back paused with what its part files hold, and resumed it
// completes into the very bytes served, with its records and history entry in their final form.
void restart_and_complete(const fs::path& home, const Added& a, const std::string& content) {
  const auto parts = part_sizes(a.dest);
  Host again(home);
  ASSERT_TRUE(again.ready());
  const auto back = listed(again, a.id);
  ASSERT_TRUE(back) << "the download was not restored";
  EXPECT_EQ(back->state, "paused");
  EXPECT_EQ(back->received, sum(parts));
  if (sum(parts) > 0) {
    EXPECT_EQ(back->counts, parts);
  }

  EXPECT_EQ(again.ask_one("resume " + a.id), "ok");
  EXPECT_EQ(again.ask_one("wait " + a.id + " completed 60", 90s), "reached");
  EXPECT_TRUE(read_file(a.dest) == content) << "the completed file differs from the served one";
  EXPECT_EQ(part_sizes(a.dest), std::vector<std::uint64_t>(kSegments, 0)) << "part files left behind";

  const auto files = download_files(home / ".quilvo-downloads", a.id, a.dest);
  EXPECT_FALSE(fs::exists(files.task_state));
  const auto sidecar = saved_record_at(files.sidecar);
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->state, "completed");
  EXPECT_EQ(sidecar->sha256, testing::sha256_hex(content));
  EXPECT_TRUE(sidecar->completed_at.has_value());
  const auto history = saved_history_in(home / ".quilvo-downloads");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, a.id);
  EXPECT_EQ(history[0].state, "completed");
}

TEST(CrashRestore, KilledAtAnyMomentComesBackPausedAndCompletesByteIdentical) {
  TempDir served;
  const std::string content = testing::expected_content(kSize, kSeed);
  served.write("big.bin", content);
  testing::Nginx nginx({.root = served.path(), .server_directives = kThrottle});

  struct Moment {
    const char* name;
    // Waits for the moment of the first process; false when it did not come.
    std::function<bool(Host&, const Added&)> reach;
  };
  const Moment moments[] = {
      {"right after the addition", [](Host&, const Added&) { return true; }},
      {"in the middle of the segments",
       [](Host&, const Added& a) {
         const std::uint64_t segment = kSize / kSegments;
         const bool caught = wait_on_disk([&] { return sum(part_sizes(a.dest)) >= kSize / 3; });
         const auto parts = part_sizes(a.dest);
         EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](auto n) { return n > 0 && n < segment; }));
         return caught;
       }},
      {"during the join",
       [](Host& host, const Added& a) {
         // The join appends the parts onto part 0 in order: held as it starts reading the last one,
         // part 0 holds every other part and the process is in the middle of joining.
         const fs::path last = PartFiles{a.dest, a.dest.filename(), 0}.path(kSegments - 1);
         if (!wait_on_disk([&] { return fs::exists(last); })) return false;
         testing::ReadGate gate(last);
         const auto reader = gate.wait_held(60s);
         if (!reader) return false;
         EXPECT_EQ(*reader, host.pid());
         const auto parts = part_sizes(a.dest);
         const std::uint64_t last_length = kSize - (kSize / kSegments) * (kSegments - 1);
         EXPECT_EQ(parts.back(), last_length);
         EXPECT_EQ(parts.front(), kSize - last_length);
         EXPECT_FALSE(fs::exists(a.dest));  // part 0 becomes the destination only once it is whole
         host.kill();                       // while its read is still held
         return true;
       }},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    TempDir home("quilvo-home");
    Added a;
    {
      Host first(home.path());
      ASSERT_TRUE(first.ready());
      a = add(first, nginx.url("/big.bin"));
      ASSERT_TRUE(moment.reach(first, a)) << "the moment never came";
      first.kill();
    }
    // What the killed process left: records saying "paused", the history saying "queued".
    const auto files = download_files(home / ".quilvo-downloads", a.id, a.dest);
    for (const auto& file : {files.task_state, files.sidecar}) {
      const auto record = saved_record_at(file);
      ASSERT_TRUE(record) << file;
      EXPECT_EQ(record->state, "paused");
    }
    const auto history = saved_history_in(home / ".quilvo-downloads");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].state, "queued");

    restart_and_complete(home.path(), a, content);
  }
}

TEST(ExitSave, ARunningDownloadIsSavedPausedKeepsRunningAndComesBackAtTheNextStart) {
  TempDir served;
  const std::string content = testing::expected_content(kSize, kSeed);
  served.write("big.bin", content);
  testing::Nginx nginx({.root = served.path(), .server_directives = kThrottle});
  TempDir home("quilvo-home");
  Added a;
  {
    Host first(home.path());
    ASSERT_TRUE(first.ready());
    a = add(first, nginx.url("/big.bin"));
    // The join cannot start reading the last part, so the download is still running at the exit
    // however slowly the saves go.
    const fs::path last = PartFiles{a.dest, a.dest.filename(), 0}.path(kSegments - 1);
    ASSERT_TRUE(wait_on_disk([&] { return fs::exists(last); }));
    testing::ReadGate gate(last);
    ASSERT_TRUE(wait_on_disk([&] { return sum(part_sizes(a.dest)) >= kSize / 4; }));
    EXPECT_EQ(first.ask_one("save"), "saved");

    const auto files = download_files(home / ".quilvo-downloads", a.id, a.dest);
    const auto saved = saved_record_at(files.task_state);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state, "paused");
    EXPECT_EQ(saved_record_at(files.sidecar), saved);
    EXPECT_EQ(saved->seg_progress.size(), kSegments);
    const std::uint64_t at_save = sum(saved->seg_progress);
    EXPECT_GT(at_save, 0u);
    EXPECT_LT(at_save, kSize);

    // Nothing was stopped: the transfer goes on after the save.
    const auto now = listed(first, a.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->state, "running");
    EXPECT_TRUE(wait_on_disk([&] { return sum(part_sizes(a.dest)) > at_save + (std::uint64_t{1} << 20); }));
    EXPECT_EQ(first.ask_one("exit"), "saved");
    EXPECT_EQ(first.wait_exit(), 0);
  }
  restart_and_complete(home.path(), a, content);
}

}  // namespace
}  // namespace quilvo
