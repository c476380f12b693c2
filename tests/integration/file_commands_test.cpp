// The commands on files: a download's digest taken again (on a started program, downloads from the
// local HTTP test server, records and history read back), its folder handed to a stub opener first
// on PATH, and two real files compared.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/file_commands.h"
#include "downloader/add_download.h"
#include "downloader/download_info.h"
#include "downloader/file_ops.h"
#include "persistence/task_records.h"
#include "support/app_fixture.h"
#include "support/child_process.h"
#include "support/content.h"
#include "support/engine_fixture.h"
#include "support/http_test_server.h"
#include "support/open_gate.h"
#include "support/saved_records.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppFixture;
using testing::download_files;
using testing::TempDir;

constexpr std::uint64_t kSize = 5000;
const std::string kUnreadable = "no se pudo leer el archivo en disco (¿fue movido o eliminado?)";
const std::string kActive = "la descarga está activa; espera a que termine";
const std::string kNotAFile = "no se pudo leer el archivo en disco: ya no es un archivo normal";

// Polls a condition that no event reports (a descriptor's peer, a process's end) until it holds.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The result of `call`, run on a thread of its own, once it has returned within `timeout`. A call that
// never returns can be neither stopped nor left behind (it uses this test's objects): the test then
// fails and its process ends at once.
template <typename T>
T returned_within(std::chrono::milliseconds timeout, const std::string& what, std::function<T()> call) {
  std::promise<T> answer;
  std::future<T> answered = answer.get_future();
  std::thread caller([&answer, &call] { answer.set_value(call()); });
  if (answered.wait_for(timeout) == std::future_status::ready) {
    caller.join();
    return answered.get();
  }
  caller.detach();
  std::fprintf(stderr, "FAILED: %s did not return within %lld ms; the test process ends here\n", what.c_str(),
               static_cast<long long>(timeout.count()));
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file's text; none when it cannot be read (a missing sidecar).
std::optional<std::string> text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string json_bool(std::optional<bool> b) { return b ? (*b ? "true" : "false") : "null"; }

// A download from the test server that has ended in `state`.
std::string finished(AppFixture& f, const testing::HttpTestServer& server, const std::string& name,
                     const std::string& query, std::optional<std::string> expected, const std::string& state) {
  NewDownloadMeta meta;
  meta.url = server.url("/files/" + name + "?size=" + std::to_string(kSize) + query);
  meta.segments = 1;
  meta.expected_sha256 = std::move(expected);
  const std::string id = f.add(meta);
  f.wait_end(id, state);
  return id;
}

TEST(RehashDownload, JudgesTheFileNowOnDisk) {
  const std::string served = testing::expected_sha256(kSize, 1);
  const std::string other = testing::expected_sha256(kSize, 2);
  struct Case {
    std::string name;
    std::string query;
    std::optional<std::string> expected;
    std::string ends;
    std::optional<std::uint64_t> put_seed;  // content put at the destination before the rehash
    std::optional<bool> hash_valid;
    bool changed;
    std::string state_after;
  };
  const std::vector<Case> cases = {
      {"plain-untouched", "", std::nullopt, "completed", std::nullopt, std::nullopt, false, "completed"},
      {"plain-altered", "", std::nullopt, "completed", 2, std::nullopt, true, "completed"},
      {"expected-untouched", "", "  " + upper(served) + "\t", "completed", std::nullopt, true, false, "completed"},
      {"expected-altered", "", served, "completed", 2, false, true, "completed"},
      {"digest-failed-right-file-back", "", other, "failed", 2, true, true, "completed"},
      {"digest-failed-untouched", "", other, "failed", std::nullopt, false, false, "failed"},
      {"network-failed-right-file", "&status=500", served, "failed", 1, true, true, "failed"},
      {"expected-with-label", "", "sha256:" + served, "failed", std::nullopt, false, false, "failed"},
  };
  testing::HttpTestServer server;
  AppFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = finished(f, server, c.name + ".bin", c.query, c.expected, c.ends);
    auto task = f.manager().find_task(id);
    ASSERT_TRUE(task);
    const std::optional<std::string> error_before = task->snapshot().error;
    if (c.put_seed) f.home().write(task->dest_path, testing::expected_content(kSize, *c.put_seed));
    const std::string digest = testing::sha256_file(task->dest_path);
    const std::size_t events_before = f.events().updates_for(id).size();

    auto r = rehash_download(f.manager(), id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(to_json(*r).dump(), R"({"sha256":")" + digest + R"(","hash_valid":)" + json_bool(c.hash_valid) +
                                      R"(,"changed":)" + json_bool(c.changed) + "}");

    // Memory, sidecar record, history and the one event all tell the same.
    EXPECT_EQ(state_name(task->get_state()), c.state_after);
    const bool revived = c.ends == "failed" && c.state_after == "completed";
    const std::optional<std::string> error_after = revived ? std::nullopt : error_before;
    EXPECT_EQ(task->snapshot().error, error_after);
    const auto sidecar = testing::saved_record_at(sidecar_path(task->dest_path));
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->sha256, digest);
    EXPECT_EQ(sidecar->hash_valid, c.hash_valid);
    EXPECT_EQ(sidecar->state, c.state_after);
    bool in_history = false;
    for (const auto& e : testing::saved_history_in(f.data())) {
      if (e.id != id) continue;
      in_history = true;
      EXPECT_EQ(e.sha256, digest);
      EXPECT_EQ(e.hash_valid, c.hash_valid);
      EXPECT_EQ(e.state, c.state_after);
      EXPECT_EQ(e.error, error_after);
    }
    EXPECT_TRUE(in_history);
    const auto updates = f.events().updates_for(id);
    ASSERT_EQ(updates.size(), events_before + 1);
    EXPECT_EQ(updates.back()["state"], c.state_after);
    EXPECT_EQ(updates.back()["sha256"], digest);
    EXPECT_EQ(updates.back()["hash_valid"].dump(), json_bool(c.hash_valid));
  }
}

TEST(RehashDownload, RefusesActiveDownloadsAndFilesThatAreGone) {
  testing::HttpTestServer server;
  AppFixture f;

  NewDownloadMeta slow;
  slow.url = server.url("/files/running.bin?size=1000000&rate=2000");
  slow.segments = 1;
  const std::string running = f.add(slow);
  ASSERT_TRUE(f.events().wait_for_state(running, "running"));

  auto queued = std::make_shared<DownloadTask>();
  queued->id = "queued";
  queued->dest_path = f.downloads() / "queued.bin";
  f.manager().insert_task(queued);

  const std::string gone = finished(f, server, "gone.bin", "", std::nullopt, "completed");
  const fs::path gone_path = f.manager().find_task(gone)->dest_path;
  fs::remove(gone_path);

  // Paused in parallel segments: only part files, nothing at the destination yet.
  NewDownloadMeta parts;
  parts.url = server.url("/files/parts.bin?size=4194304&rate=100000");
  parts.segments = 4;
  const std::string paused = f.add(parts);
  ASSERT_TRUE(f.events().wait_for_state(paused, "running"));
  f.pause(paused);

  // Whatever took a finished file's place is never read unless it is a regular file: a FIFO would
  // never answer, and a device never end.
  const auto replaced = [&](const std::string& name, const std::function<void(const fs::path&)>& put) {
    const std::string id = finished(f, server, name, "", std::nullopt, "completed");
    const fs::path dest = f.manager().find_task(id)->dest_path;
    fs::remove(dest);
    put(dest);
    return id;
  };
  const std::string fifo = replaced("fifo.bin", [](const fs::path& p) { EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0); });
  const std::string device = replaced("device.bin", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); });
  const std::string folder = replaced("folder.bin", [](const fs::path& p) { fs::create_directory(p); });

  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"nope", "descarga no encontrada"},
      {running, kActive},
      {"queued", kActive},
      {gone, kUnreadable},
      {paused, kUnreadable},
      {fifo, kNotAFile},
      {device, kNotAFile},
      {folder, kNotAFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto task = f.manager().find_task(c.id);
    const std::optional<std::string> digest_before = task ? task->snapshot().sha256 : std::nullopt;
    const auto sidecar_before = task ? text_of(sidecar_path(task->dest_path)) : std::nullopt;
    const std::size_t events_before = f.events().updates_for(c.id).size();
    const auto answer = returned_within<Result<RehashResult>>(10s, "rehash_download",
                                                              [&] { return rehash_download(f.manager(), c.id); });
    EXPECT_EQ(answer.error(), c.error);
    if (!task || c.id == running) continue;
    EXPECT_EQ(task->snapshot().sha256, digest_before);
    EXPECT_EQ(text_of(sidecar_path(task->dest_path)), sidecar_before);
    EXPECT_EQ(f.events().updates_for(c.id).size(), events_before);
  }
}

TEST(RehashDownload, APausedSingleStreamIsHashedAsFarAsItGot) {
  testing::HttpTestServer server;
  AppFixture f;
  NewDownloadMeta meta;
  meta.url = server.url("/files/half.bin?size=1000000&rate=50000");
  meta.segments = 1;
  const std::string id = f.add(meta);
  ASSERT_TRUE(f.events().wait_for(
      [&](const nlohmann::json& j) { return j.value("id", "") == id && j.value("received", 0) > 0; }));
  f.pause(id);
  auto task = f.manager().find_task(id);
  const std::string partial = testing::sha256_file(task->dest_path);

  auto r = rehash_download(f.manager(), id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sha256, partial);
  EXPECT_EQ(r->hash_valid, std::nullopt);
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(task->get_state(), DownloadState::Paused);
  EXPECT_EQ(task->snapshot().sha256, partial);
}

// A rehash held in its open of the destination (behind an OpenGate) once it has read the download's
// state, so the test can change the download meanwhile; the file holds `content`.
class HeldRehash {
 public:
  HeldRehash(DownloadManager& manager, const std::string& id, const std::string& content)
      : dest_(put(manager.find_task(id)->dest_path, content)), gate_(dest_) {
    answer_ = std::async(std::launch::async, [&manager, id] { return rehash_download(manager, id); });
    EXPECT_TRUE(eventually([&] { return gate_.someone_waiting(); }));
  }
  // Lets the hashing go; the answer, or a test failure at the deadline.
  std::optional<Result<RehashResult>> finish() {
    gate_.open();
    if (answer_.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return answer_.get();
  }

 private:
  static fs::path put(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  fs::path dest_;
  std::future<Result<RehashResult>> answer_;
  testing::OpenGate gate_;  // after answer_: on the way out the gate opens before the answer is waited for
};

// A download that failed its digest check is resumed during the hashing: its new run (still running,
// or failed again on its own) must not be turned into a completed download by a digest of the file
// the old run left.
TEST(RehashDownload, RevivesOnlyTheFailureItWasAskedAbout) {
  const std::string right = testing::expected_sha256(kSize, 2);
  const struct {
    std::string name;
    std::map<std::string, std::string> next_run;
    std::string state_after;
  } cases[] = {
      {"still-running", {{"delay", "30000"}}, "running"},
      {"failed-again", {{"status", "500"}}, "failed"},
  };
  testing::HttpTestServer server;
  AppFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = finished(f, server, c.name + ".bin", "&key=" + c.name, right, "failed");
    auto task = f.manager().find_task(id);
    HeldRehash rehash(f.manager(), id, testing::expected_content(kSize, 2));
    server.set(c.name, c.next_run);
    ASSERT_TRUE(resume_task(f.manager(), id).ok());
    if (c.state_after == "running")
      ASSERT_TRUE(eventually([&] { return task->get_state() == DownloadState::Running; }));
    else ASSERT_TRUE(testing::wait_run_end(*task, 30s));

    auto r = rehash.finish();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ((*r)->sha256, right);
    EXPECT_EQ((*r)->hash_valid, true);
    EXPECT_EQ(state_name(task->get_state()), c.state_after);
  }
}

TEST(RehashDownload, ADownloadRemovedMeanwhileIsNotWrittenBack) {
  testing::HttpTestServer server;
  AppFixture f;
  const std::string id = finished(f, server, "removed.bin", "", std::nullopt, "completed");
  auto task = f.manager().find_task(id);
  const auto files = download_files(f.data(), id, task->dest_path);
  HeldRehash rehash(f.manager(), id, "anything");
  // What the removal does to the registry and the records.
  f.manager().remove_registered(task);
  remove_state_files(files);
  const std::size_t events_before = f.events().updates_for(id).size();

  auto r = rehash.finish();
  ASSERT_TRUE(r && r->ok());
  EXPECT_FALSE(fs::exists(files.sidecar));
  EXPECT_FALSE(fs::exists(files.task_state));
  EXPECT_EQ(f.events().updates_for(id).size(), events_before);
}

// An "xdg-open" alone on PATH (the previous PATH comes back at the end). The blocking one reports its
// pid and arguments through a FIFO, then waits, at most 30 s, until the test lets it go.
class OpenerStub {
 public:
  enum class Kind { Blocking, NotExecutable, Missing };
  explicit OpenerStub(Kind kind) {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    if (kind != Kind::Missing) {
      const std::string d = dir_.path().string();
      dir_.write("bin/xdg-open", "#!/bin/bash\nexec 3<>'" + d + "/release'\nprintf '%s\\0' \"$$\" \"$@\" > '" + d +
                                     "/report'\nread -t 30 -u 3 _\n");
      fs::permissions(dir_ / "bin/xdg-open", kind == Kind::Blocking ? fs::perms(0755) : fs::perms(0644));
    }
    fs::create_directories(dir_ / "bin");
    EXPECT_EQ(::mkfifo((dir_ / "report").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
    report_ = open_fd(dir_ / "report", O_RDONLY | O_NONBLOCK);
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  ~OpenerStub() {
    release();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  struct Report {
    pid_t pid = 0;
    std::vector<std::string> args;
  };
  // What the stub reported once it has closed the FIFO; none at the deadline.
  std::optional<Report> wait_report(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{report_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(report_.get(), buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      if (n == 0 && !text.empty()) break;
    }
    Report r;
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      fields.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    r.pid = static_cast<pid_t>(std::stol(fields.at(0)));
    r.args.assign(fields.begin() + 1, fields.end());
    return r;
  }
  void release() {
    const Fd w = open_fd(dir_ / "release", O_WRONLY | O_NONBLOCK);
    if (w.valid()) {
      EXPECT_EQ(::write(w.get(), "\n", 1), 1);
    }
  }

 private:
  TempDir dir_{"quilvo-opener"};
  std::string old_path_;
  Fd report_;
};

// The state letter of a live process ('Z' for a zombie); none once it has been waited for.
std::optional<char> process_state(pid_t pid) {
  const auto stat = testing::process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->state;
}

std::shared_ptr<DownloadTask> registered(DownloadManager& manager, const std::string& id, const fs::path& dest) {
  auto task = std::make_shared<DownloadTask>();
  task->id = id;
  task->dest_path = dest;
  manager.insert_task(task);
  return task;
}

TEST(RevealInFinder, StartsTheOpenerOnTheFolderWithoutAShellOrAWait) {
  const struct {
    std::string dest_path;
    std::string argument;
  } cases[] = {
      {"/srv/a b;$(touch x)'\"/f.bin", "/srv/a b;$(touch x)'\""},
      {"/f.bin", "/"},
      {"f.bin", "./"},
      {"rel/dir/f.bin", "./rel/dir"},
      {"-n/f.bin", "./-n"},
      {"--help/f.bin", "./--help"},
  };
  testing::EngineFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest_path);
    OpenerStub opener(OpenerStub::Kind::Blocking);
    registered(f.manager(), "d", c.dest_path);

    auto answer = std::async(std::launch::async, [&] { return reveal_in_finder(f.manager(), "d"); });
    // The stub has not been let go, so a ready answer is one that did not wait for it.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get().ok());
    const auto report = opener.wait_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, std::vector<std::string>{c.argument});
    EXPECT_NE(process_state(report->pid).value_or('Z'), 'Z');

    opener.release();
    EXPECT_TRUE(eventually([&] { return !process_state(report->pid); })) << "the opener stays a zombie";
  }
}

TEST(RevealInFinder, ReportsAnOpenerThatCannotBeStarted) {
  const struct {
    OpenerStub::Kind kind;
    std::string error;
  } cases[] = {
      {OpenerStub::Kind::Missing, "no se pudo abrir la carpeta: No such file or directory (os error 2)"},
      {OpenerStub::Kind::NotExecutable, "no se pudo abrir la carpeta: Permission denied (os error 13)"},
  };
  testing::EngineFixture f;
  registered(f.manager(), "d", "/srv/f.bin");
  for (const auto& c : cases) {
    OpenerStub opener(c.kind);
    EXPECT_EQ(reveal_in_finder(f.manager(), "d").error(), c.error);
  }
  EXPECT_EQ(reveal_in_finder(f.manager(), "nope").error(), "descarga no encontrada");
}

TEST(CompareFiles, SizesAndDigestsOfTwoFiles) {
  TempDir dir;
  const std::string x = dir.write("x.bin", testing::expected_content(kSize, 1));
  const std::string y = dir.write("y.bin", testing::expected_content(kSize, 2));
  const std::string e1 = dir.write("e1", "");
  const std::string e2 = dir.write("e2", "");
  fs::create_symlink(x, dir / "link");
  const std::string dx = testing::expected_sha256(kSize, 1);
  const std::string dy = testing::expected_sha256(kSize, 2);
  const std::string empty = testing::sha256_hex("");
  const struct {
    std::string a, b;
    std::string json;
  } cases[] = {
      {x, x, "\"" + x + "\",\"" + x + "\",5000,5000,\"" + dx + "\",\"" + dx + "\",true"},
      {x, y, "\"" + x + "\",\"" + y + "\",5000,5000,\"" + dx + "\",\"" + dy + "\",false"},
      {e1, e2, "\"" + e1 + "\",\"" + e2 + "\",0,0,\"" + empty + "\",\"" + empty + "\",true"},
      // Unicode white space around a path is not part of it; a link stands for its file.
      {"\u3000\t " + x + " \n", (dir / "link").string(),
       "\"" + x + "\",\"" + (dir / "link").string() + "\",5000,5000,\"" + dx + "\",\"" + dx + "\",true"},
      // Looked at, but not readable: no digest, and no error.
      {x, "/proc/self/mem", "\"" + x + "\",\"/proc/self/mem\",5000,0,\"" + dx + "\",null,false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    auto r = compare_files(c.a, c.b);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto j = to_json(*r);
    std::string values;
    for (const auto& [k, v] : j.items()) values += (values.empty() ? "" : ",") + v.dump();
    EXPECT_EQ(values, c.json);
    std::string keys;
    for (const auto& [k, v] : j.items()) keys += k + " ";
    EXPECT_EQ(keys, "a_path b_path a_size b_size a_sha256 b_sha256 identical ");
  }
}

TEST(CompareFiles, LooksAtBothSidesBeforeRefusingEither) {
  TempDir dir;
  const std::string file = dir.write("f", "x");
  const std::string folder = dir.path().string();
  const std::string missing = (dir / "missing").string();
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  const std::string no_such = "No such file or directory (os error 2)";
  const struct {
    std::string a, b, error;
  } cases[] = {
      {missing, file, "no se pudo leer A: " + no_such},
      {file, missing, "no se pudo leer B: " + no_such},
      {folder, missing, "no se pudo leer B: " + no_such},
      {folder, file, "A no es un archivo"},
      {folder, folder, "A no es un archivo"},
      {file, folder, "B no es un archivo"},
      {file, "/dev/null", "B no es un archivo"},
      {fifo, file, "A no es un archivo"},
      {file, (dir / "zero").string(), "B no es un archivo"},
      {"  ", file, "no se pudo leer A: " + no_such},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    const auto answer =
        returned_within<Result<CompareResult>>(10s, "compare_files", [&] { return compare_files(c.a, c.b); });
    EXPECT_EQ(answer.error(), c.error);
  }
}

// A path that keeps turning from a regular file into a FIFO and back: each comparison reads the file
// it looked at, or refuses the FIFO it looked at, and never waits on a FIFO it did not look at.
TEST(CompareFiles, APathFlippingBetweenAFileAndAFifoNeverHoldsItUp) {
  TempDir dir;
  const std::string other = dir.write("other", "x");
  const fs::path file = dir.write("file", "x");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path flipping = dir / "flipping";
  fs::copy_file(file, flipping);
  std::atomic<bool> stop{false};
  std::jthread flipper([&] {
    const fs::path next = dir / "next";
    for (bool to_fifo = true; !stop.load(); to_fifo = !to_fifo) {
      // A new name for one of the two, then put over the path in one step: the path always names one.
      if (::link((to_fifo ? fifo : file).c_str(), next.c_str()) == 0) ::rename(next.c_str(), flipping.c_str());
    }
  });
  int files = 0;
  int fifos = 0;
  for (int i = 0; i < 5000 && (files < 50 || fifos < 50); ++i) {
    const auto answer = returned_within<Result<CompareResult>>(10s, "compare_files on a flipping path",
                                                               [&] { return compare_files(flipping.string(), other); });
    if (answer.ok()) {
      ++files;
      EXPECT_EQ(answer->a_size, 1u);
      EXPECT_TRUE(answer->identical);
    } else {
      ++fifos;
      EXPECT_EQ(answer.error(), "A no es un archivo");
    }
  }
  stop.store(true);
  EXPECT_GE(files, 50);
  EXPECT_GE(fifos, 50);
}

}  // namespace
}  // namespace quilvo
