// The history list and "history.json" on real folders: the start-up read or rebuild, and its updates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "persistence/history_list.h"
#include "persistence/task_records.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using testing::download_files;
using testing::read_file;
using testing::TempDir;

// A record of an id of the program's form, named after `name`.
PersistedDownload saved(const std::string& name, const fs::path& dest, const std::string& state) {
  PersistedDownload r;
  r.id = testing::record_id(name);
  r.url = "https://h/" + name;
  r.filename = dest.filename();
  r.dest_path = dest;
  r.segments = 4;
  r.created_at = 1700000000;
  r.state = state;
  r.etag = "\"v1\"";
  r.seg_progress = {1, 2, 3, 4};
  return r;
}

HistoryEntry entry(const std::string& id, const std::string& state) {
  HistoryEntry e;
  e.id = id;
  e.url = "https://h/" + id;
  e.filename = id;
  e.dest_path = "/d/" + id;
  e.segments = 1;
  e.state = state;
  return e;
}

std::vector<std::string> ids_and_states(const std::vector<HistoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id + ":" + e.state);
  return out;
}

// A history that cannot be read is never wiped: before the rebuild writes the new file, the old one
// is set aside whole as "history.json.unreadable" (an older one replaced), and stderr says why. One
// bad entry among good ones is enough.
TEST(LoadHistory, AnUnreadableFileIsSetAsideBeforeTheRebuild) {
  const std::string good =
      R"({"id":"a","url":"u","filename":"f","dest_path":"/d/f","segments":1,"created_at":9,"state":"completed"})";
  const std::string bad_entries[] = {
      R"({"id":"b","url":"u","filename":"f","dest_path":"/d/f","segments":1,"created_at":9,"state":"paused","total":-1})",
      R"({"id":"b","url":"u","filename":"f","dest_path":"/d/f","segments":"1","created_at":9,"state":"paused"})",
      R"({"id":"b","id":"b","url":"u","filename":"f","dest_path":"/d/f","segments":1,"created_at":9,"state":"paused"})",
  };
  std::vector<std::string> texts;
  for (const auto& bad : bad_entries) texts.push_back("[" + good + "," + bad + "," + good + "]");
  texts.push_back("[" + good + "," + good + ",]");  // a trailing comma
  texts.push_back("\xEF\xBB\xBF[" + good + "]");    // the byte-order mark some editors write
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    const auto data = dir / "data";
    dir.write("data/history.json.unreadable", "an older one");
    dir.write("data/history.json", text);
    ::testing::internal::CaptureStderr();
    const auto list = load_history(data, dir / "Downloads").entries;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(read_file(data / "history.json.unreadable"), text);
    EXPECT_EQ(read_file(data / "history.json"), "[]");
    EXPECT_NE(said.find((data / "history.json.unreadable").string()), std::string::npos) << said;
    EXPECT_NE(said.find(history_from_text(text).error.message), std::string::npos) << said;
  }
}

TEST(LoadHistory, FirstStartWritesAnEmptyHistoryInAPrivateFolder) {
  TempDir dir;
  const auto data = dir / "home/.quilvo-downloads";
  EXPECT_TRUE(load_history(data, dir / "home/Downloads").entries.empty());
  EXPECT_EQ(read_file(data / "history.json"), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data / "history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LoadHistory, AReadableFileIsTakenAsWrittenAndLeftAlone) {
  TempDir dir;
  const std::string text =
      R"([{"id":"a","url":"u","filename":"f","dest_path":"/d/f","segments":1,"created_at":9,"state":"archived","x":{}}])"
      "\n  ";
  dir.write("data/history.json", text);
  const auto before = testing::snapshot_tree(dir.path());
  const auto list = load_history(dir / "data", dir / "Downloads").entries;
  EXPECT_EQ(testing::snapshot_tree(dir.path()), before);
  EXPECT_EQ(ids_and_states(list), std::vector<std::string>{"a:archived"});
}

// A history that cannot be read is rebuilt from the task state files first, then the completed
// sidecar records, and written back.
TEST(LoadHistory, RebuildsFromTheSavedRecords) {
  const char* const unusable[] = {
      nullptr,                                                                                    // missing
      R"([{"id":"a","url":"u","filename":"f","dest_path":"/d/f","segments":1,"created_at":9}])",  // no state
      "\xEF\xBB\xBF[]",
      "[] []",
  };
  for (const char* old : unusable) {
    SCOPED_TRACE(old ? old : "missing");
    TempDir dir;
    const auto data = dir / "data", downloads = dir / "Downloads";
    if (old) dir.write("data/history.json", old);
    // Paused: its task state file and its sidecar both say so; listed once.
    auto paused = saved("p", downloads / "p.zip", "paused");
    save_task_state(download_files(data, paused.id, downloads / "p.zip"), DownloadState::Paused, paused);
    // Completed: only its sidecar; listed once.
    save_persisted(sidecar_path(downloads / "c.zip"), saved("c", downloads / "c.zip", "completed"));
    // Its sidecar already says completed while the task state file is still there: listed twice.
    save_persisted(task_state_path(data, testing::record_id("t")), saved("t", downloads / "t.zip", "paused"));
    save_persisted(sidecar_path(downloads / "t.zip"), saved("t", downloads / "t.zip", "completed"));

    auto list = load_history(data, downloads).entries;
    EXPECT_EQ(read_file(data / "history.json"), write_history_json(list));
    // The task state files come first, in listing order; then the sidecars.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    auto tag = [](const char* name, const char* state) { return testing::record_id(name) + ":" + state; };
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(sorted(ids_and_states({list.begin(), list.begin() + 2})),
              sorted({tag("p", "paused"), tag("t", "paused")}));
    EXPECT_EQ(sorted(ids_and_states({list.begin() + 2, list.end()})),
              sorted({tag("c", "completed"), tag("t", "completed")}));
    const auto p = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == paused.id; });
    ASSERT_NE(p, list.end());
    EXPECT_EQ(*p, history_entry_from_persisted(paused_record(paused)));
    EXPECT_FALSE(p->error);
  }
}

TEST(HistoryList, UpdatesInPlaceAndMirrorsEveryChangeInTheFile) {
  TempDir dir;
  const auto file = dir / "data/history.json";
  // As a rebuild leaves it: one download listed twice.
  HistoryList history(dir / "data", {entry("t", "paused"), entry("old", "completed"), entry("t", "completed")});

  history.put(entry("n", "queued"));
  EXPECT_EQ(ids_and_states(history.entries()),
            (std::vector<std::string>{"t:paused", "old:completed", "t:completed", "n:queued"}));
  history.put(entry("n", "completed"));
  history.put(entry("t", "running"));  // only the first of the two
  EXPECT_EQ(ids_and_states(history.entries()),
            (std::vector<std::string>{"t:running", "old:completed", "t:completed", "n:completed"}));
  EXPECT_EQ(read_file(file), write_history_json(history.entries()));
  EXPECT_EQ(history.find("t")->state, "running");
  EXPECT_FALSE(history.find("none"));

  const auto before = testing::snapshot_tree(dir.path());
  EXPECT_FALSE(history.remove("none"));
  EXPECT_EQ(testing::snapshot_tree(dir.path()), before);  // not even rewritten
  EXPECT_TRUE(history.remove("t"));                       // every entry with the id
  EXPECT_EQ(ids_and_states(history.entries()), (std::vector<std::string>{"old:completed", "n:completed"}));
  EXPECT_EQ(read_file(file), write_history_json(history.entries()));
  history.remove("old");
  history.remove("n");
  EXPECT_EQ(read_file(file), "[]");
}

// A history that did not read and could not be set aside at start stays as it is through every
// update (the start said why, and so does each update it stops); once it can be set aside, the next
// update does so and writes the list.
TEST(HistoryList, AFileKeptUnreadableIsWrittenOnlyOnceItIsSetAside) {
  TempDir dir;
  const auto file = dir / "data/history.json";
  const auto aside = dir / "data/history.json.unreadable";
  dir.write("data/history.json", "[{");
  fs::create_directories(aside);
  ::testing::internal::CaptureStderr();
  const LoadedHistory loaded = load_history(dir / "data", dir / "Downloads");
  ASSERT_EQ(loaded.file, HistoryFile::KeptUnreadable);
  HistoryList history(dir / "data", loaded.entries, loaded.file);
  history.put(entry("a", "queued"));
  EXPECT_FALSE(history.remove("none"));
  EXPECT_TRUE(history.remove("a"));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(file), "[{");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;  // the start and the two updates

  fs::remove(aside);
  history.put(entry("b", "queued"));
  EXPECT_EQ(read_file(aside), "[{");
  EXPECT_EQ(read_file(file), write_history_json(history.entries()));
}

TEST(HistoryList, DownloadsEndingTogetherAllReachTheFile) {
  TempDir dir;
  HistoryList history(dir / "data", {});
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.emplace_back([&, i] {
      history.put(entry("d" + std::to_string(i), "queued"));
      history.put(entry("d" + std::to_string(i), "completed"));
    });
  for (auto& t : jobs) t.join();
  const auto read = history_from_text(read_file(dir / "data/history.json"));
  ASSERT_TRUE(read.ok()) << read.error.message;
  EXPECT_EQ(*read.value, history.entries());
  EXPECT_EQ(read.value->size(), 8u);
  for (const auto& e : *read.value) EXPECT_EQ(e.state, "completed");
}

}  // namespace
}  // namespace quilvo
