// The atomic write and a download's two saved records, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "persistence/json_file.h"
#include "persistence/task_records.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::download_files;
using testing::read_file;
using testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesTheWholeFileWithPrivateModes) {
  TempDir dir;
  const auto data = dir / "home/.quilvo-downloads";
  const auto history = data / "history.json";
  atomic_write_json(history, "[1]", FolderAccess::OwnerOnly);
  atomic_write_json(history, "[]", FolderAccess::OwnerOnly);
  EXPECT_EQ(read_file(history), "[]");
  EXPECT_EQ(names_in(data), std::vector<std::string>{"history.json"});  // no temporary file left
  EXPECT_EQ(mode_of(history), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);

  // Folders among the downloads follow the umask; the record itself is still private.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto sidecar = dir / "Downloads/sub/a.zip.quilvo.json";
  atomic_write_json(sidecar, "{}");
  EXPECT_EQ(read_file(sidecar), "{}");
  EXPECT_EQ(mode_of(sidecar.parent_path()), 0777u & ~mask);
  EXPECT_EQ(mode_of(sidecar), 0600u);

  // A temporary file left by an interrupted write gives way to a private one of the write's own.
  const auto settings = dir.write("home/.quilvo-downloads/settings.json.tmp", "half");
  fs::permissions(settings, fs::perms(0644));
  atomic_write_json(data / "settings.json", R"({"a":1})");
  EXPECT_EQ(read_file(data / "settings.json"), R"({"a":1})");
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(settings));

  // A folder that cannot be created ends the write quietly.
  dir.write("file", "x");
  atomic_write_json(dir / "file/below/a.json", "{}");
  EXPECT_FALSE(fs::exists(dir / "file/below"));
}

TEST(AtomicWrite, ATargetAlreadyHoldingTheBytesIsLeftAlone) {
  TempDir dir;
  const auto target = dir / "data/a.json";
  atomic_write_json(target, "{\"a\":1}", FolderAccess::OwnerOnly);
  struct stat first {};
  ASSERT_EQ(::stat(target.c_str(), &first), 0);
  atomic_write_json(target, "{\"a\":1}", FolderAccess::OwnerOnly);
  struct stat again {};
  ASSERT_EQ(::stat(target.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);  // not replaced: no write, no flush
  EXPECT_EQ(names_in(dir / "data"), std::vector<std::string>{"a.json"});

  // Anything else is replaced: other bytes of the same length, a wider mode, a link to the same text.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"other bytes", [&] { std::ofstream(target) << "{\"a\":2}"; }},
      {"wider mode", [&] { fs::permissions(target, fs::perms(0644)); }},
      {"a link",
       [&] {
         dir.write("elsewhere.json", "{\"a\":1}");
         fs::remove(target);
         fs::create_symlink(dir / "elsewhere.json", target);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    atomic_write_json(target, "{\"a\":1}", FolderAccess::OwnerOnly);
    change();
    atomic_write_json(target, "{\"a\":1}", FolderAccess::OwnerOnly);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "{\"a\":1}");
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "{\"a\":1}");
}

TEST(AtomicWrite, TemporaryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/history.json", "/d/history.json.tmp"},
      {"/d/a.zip.quilvo.json", "/d/a.zip.quilvo.json.tmp"},
      {"/d/a.txt", "/d/a.json.tmp"},
      {"/d/noext", "/d/noext.json.tmp"},
      {"/d/a.", "/d/a.json.tmp"},
      {"/d/.json", "/d/.json.json.tmp"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(temporary_path_for(target), fs::path(tmp)) << target;
}

// The folders of sidecar records may hold anything a downloaded archive brought along.
TEST(AtomicWrite, NeverWritesThroughALinkOrIntoSomethingElse) {
  TempDir dir;
  const auto outside = dir.write("outside", "keep");
  const auto target = dir.write("Downloads/a.zip.quilvo.json", "old");
  fs::create_symlink(outside, dir / "Downloads/a.zip.quilvo.json.tmp");
  atomic_write_json(target, "new");
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(target), "old");

  // A FIFO in the temporary file's place must not make the write wait for a reader.
  const auto fifo_target = dir.write("Downloads/b.zip.quilvo.json", "old");
  const auto fifo = dir / "Downloads/b.zip.quilvo.json.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto write = std::async(std::launch::async, [&] { atomic_write_json(fifo_target, "new"); });
  if (write.wait_for(10s) != std::future_status::ready) {
    std::ifstream unblock(fifo);  // lets the stuck writer go, so the test ends
    FAIL() << "the write waited on a FIFO";
  }
  EXPECT_EQ(read_file(fifo_target), "old");
}

// Two writers sharing the temporary file could rename a torn text into place, or find the temporary
// file gone and delete the target. A reader must only ever see one writer's whole text.
TEST(AtomicWrite, WritersOfOneFileNeverOverlap) {
  TempDir dir;
  const auto target = dir / "data/history.json";
  constexpr int kWriters = 4, kWrites = 15;
  constexpr std::size_t kSize = 64 * 1024;
  atomic_write_json(target, std::string(kSize, 'a'));
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string text(kSize, static_cast<char>('b' + w));
      for (int i = 0; i < kWrites; ++i) atomic_write_json(target, text);
      --running;
    });
  int reads = 0, bad = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(target, std::ios::binary);
    const std::string seen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ++reads;
    if (seen.size() != kSize || seen.find_first_not_of(seen.front()) != std::string::npos) ++bad;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(read_file(target).size(), kSize);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"history.json"});
}

TEST(TaskRecords, Paths) {
  const std::pair<const char*, const char*> sidecars[] = {
      {"/home/u/Downloads/a.zip", "/home/u/Downloads/a.zip.quilvo.json"},
      {"Downloads/a.zip", "Downloads/Downloads/a.zip.quilvo.json"},
      {"./Downloads/a.zip", "./Downloads/./Downloads/a.zip.quilvo.json"},
      {"a.zip", "a.zip.quilvo.json"},
  };
  for (const auto& [dest, sidecar] : sidecars) EXPECT_EQ(sidecar_path(dest), fs::path(sidecar)) << dest;
  EXPECT_EQ(task_state_path("/home/u/.quilvo-downloads", "0b7c"), fs::path("/home/u/.quilvo-downloads/0b7c.json"));
}

PersistedDownload record_in(DownloadState state, bool digest) {
  PersistedDownload r;
  r.id = "0b7c";
  r.url = "https://h/a.zip";
  r.filename = "a.zip";
  r.dest_path = "/d/a.zip";
  r.segments = 4;
  r.state = std::string(state_name(state));
  r.completed_at = 1700000000;
  r.hash_valid = false;
  if (digest) r.sha256 = std::string(64, 'f');
  return r;
}

// What each end of a run leaves on disk, from both files already present.
TEST(TaskRecords, SaveAfterARunFollowsTheState) {
  struct Case {
    DownloadState state;
    bool digest;
    bool task_state_kept;  // then saying "paused"
    const char* sidecar;   // "paused", "old" (left as it was) or "" (deleted)
  };
  const Case cases[] = {
      {DownloadState::Queued, false, true, "paused"},  {DownloadState::Running, false, true, "paused"},
      {DownloadState::Paused, false, true, "paused"},  {DownloadState::Failed, false, true, "paused"},
      {DownloadState::Failed, true, false, "old"},     {DownloadState::Completed, true, false, "old"},
      {DownloadState::Completed, false, false, "old"}, {DownloadState::Cancelled, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state_name(c.state)) + (c.digest ? " with digest" : ""));
    TempDir dir;
    const auto files = download_files(dir / "data", "0b7c", dir / "Downloads/a.zip");
    dir.write("data/0b7c.json", "old");
    dir.write("Downloads/a.zip.quilvo.json", "old");
    const auto record = record_in(c.state, c.digest);
    save_task_state(files, c.state, record);

    const auto paused = write_persisted_json(paused_record(record)).value();
    EXPECT_NE(paused.find(R"("state": "paused")"), std::string::npos);
    EXPECT_NE(paused.find(R"("completed_at": null)"), std::string::npos);
    EXPECT_NE(paused.find(R"("sha256": null)"), std::string::npos);
    EXPECT_NE(paused.find(R"("hash_valid": false)"), std::string::npos);  // kept as the download has it
    if (c.task_state_kept) {
      EXPECT_EQ(read_file(files.task_state), paused);
      EXPECT_EQ(mode_of(files.task_state), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(files.task_state));
    }
    const std::string sidecar = c.sidecar;
    if (sidecar.empty()) EXPECT_FALSE(fs::exists(files.sidecar));
    else EXPECT_EQ(read_file(files.sidecar), sidecar == "paused" ? paused : sidecar);
  }
}

TEST(TaskRecords, SidecarKeepsTheLiveRecordAndOutlivesAnUnwritableDataFolder) {
  TempDir dir;
  dir.write("data", "a file where the data folder should be");
  const auto files = download_files(dir / "data", "0b7c", dir / "Downloads/sub/a.zip");
  save_task_state(files, DownloadState::Paused, record_in(DownloadState::Paused, false));
  EXPECT_EQ(read_file(files.sidecar), write_persisted_json(paused_record(record_in(DownloadState::Paused, false))));

  const auto done = record_in(DownloadState::Completed, true);
  save_sidecar(files, done);
  EXPECT_EQ(read_file(files.sidecar), write_persisted_json(done));

  remove_state_files(files);
  remove_state_files(files);  // already gone: nothing to report
  EXPECT_FALSE(fs::exists(files.sidecar));
  EXPECT_EQ(read_file(dir / "data"), "a file where the data folder should be");
}

}  // namespace
}  // namespace quilvo
