// The history commands on a started program: the page's copy of the history, removing entries with
// "history.json" following, and downloading an entry again through the real addition, against the
// local HTTP test server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/history_commands.h"
#include "persistence/history_entry.h"
#include "support/app_fixture.h"
#include "support/content.h"
#include "support/http_test_server.h"
#include "support/saved_records.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::read_file;
using testing::saved_history_in;
using testing::TempDir;

// Only the id and the time need naming. The filename is taken from the last part of `dest_path`,
// so the default "/nowhere/x.bin/x.bin" gives "x.bin". Limits, interfaces and checksum keep
// whatever a new HistoryEntry holds.
HistoryEntry entry(const std::string& id, std::uint64_t created_at, const std::string& url = "http://127.0.0.1:9/x.bin",
                   const std::string& dest_path = "/nowhere/x.bin/x.bin") {
  HistoryEntry e;
  e.id = id;
  e.url = url;
  e.filename = fs::path(dest_path).filename();
  e.dest_path = dest_path;
  e.segments = 1;
  e.created_at = created_at;
  e.state = "completed";
  return e;
}

// A program whose "history.json" held `entries` at start.
std::function<void(const TempDir&)> with_history(const std::vector<HistoryEntry>& entries) {
  // The entries are copied into the closure, so the returned function does not depend on the
  // argument, which is a temporary in some callers.
  return [entries](const TempDir& home) { home.write(".quilvo-downloads/history.json", *write_history_json(entries)); };
}

std::vector<std::string> ids_of(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(HistoryCommands, NewestFirstWithEqualTimesInListOrder) {
  EXPECT_TRUE(get_history(AppFixture().app().history()).empty());

  AppFixture f(with_history({entry("a", 100), entry("b", 300), entry("c", 200), entry("d", 300), entry("e", 100)}));
  // By time this gives 300 (b, d), 200 (c), 100 (a, e). Within equal times the list order must
  // survive, so a sort that can swap equal elements would break this.
  EXPECT_EQ(ids_of(get_history(f.app().history())), (std::vector<std::string>{"b", "d", "c", "a", "e"}));
  // The list itself keeps its order.
  EXPECT_EQ(ids_of(f.app().history().entries()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(HistoryCommands, RemovingTakesEveryEntryOfTheIdAndRewritesTheFile) {
  // The two "x" entries are kept apart by "y", so a removal that stops at the first match, or only
  // takes neighbours, fails here.
  AppFixture f(with_history({entry("x", 1), entry("y", 2), entry("x", 3), entry("z", 4)}));
  HistoryList& history = f.app().history();
  const fs::path file = f.data() / "history.json";
  // Kept to show that removing an unknown id leaves the text of the file unchanged.
  const std::string before = read_file(file);

  auto missing = remove_history(history, "nope");
  EXPECT_EQ(missing.error(), "la entrada no está en el historial");
  EXPECT_EQ(read_file(file), before);

  ASSERT_TRUE(remove_history(history, "x").ok());
  EXPECT_EQ(ids_of(history.entries()), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(ids_of(saved_history_in(f.data())), (std::vector<std::string>{"y", "z"}));

  ASSERT_TRUE(remove_history(history, "y").ok());
  ASSERT_TRUE(remove_history(history, "z").ok());
  // Removing the last entry leaves an empty JSON array; the file itself stays.
  EXPECT_EQ(read_file(file), "[]");
  EXPECT_EQ(remove_history(history, "y").error(), "la entrada no está en el historial");
  EXPECT_TRUE(f.manager().list_tasks().empty());
}

TEST(HistoryCommands, RedownloadOfAFinishedDownloadIsANewDownloadBesideIt) {
  testing::HttpTestServer server;
  AppFixture f;
  const std::string digest = testing::expected_sha256(5000, 1);
  NewDownloadMeta meta;
  meta.url = server.url("/files/a.bin?size=5000");
  meta.segments = 1;
  // The spaces are deliberate: the download must still complete, and the repeated one must carry
  // the text over untrimmed.
  meta.expected_sha256 = " " + digest + " ";
  const std::string old_id = f.add(meta);
  // The first download has to be finished before it is repeated, because the folder expected below
  // depends on "a.bin" already being taken.
  f.wait_end(old_id, "completed");

  auto again = redownload(f.manager(), f.app().history(), old_id);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(*again, old_id);
  auto task = f.manager().find_task(*again);
  ASSERT_TRUE(task);
  // The old file is still there, so the new one gets the next free folder in the same place.
  EXPECT_EQ(task->dest_path, f.downloads() / "a (1).bin" / "a.bin");
  EXPECT_EQ(task->expected_sha256, meta.expected_sha256);
  // Limits that were not set stay unset when they pass through the history, rather than turning
  // into zero or some default.
  EXPECT_EQ(task->max_connections, std::nullopt);
  EXPECT_EQ(task->max_speed_kbps, std::nullopt);
  f.wait_end(*again, "completed");
  EXPECT_EQ(testing::sha256_file(task->dest_path), digest);
  EXPECT_EQ(testing::sha256_file(f.downloads() / "a.bin" / "a.bin"), digest);

  const auto saved = saved_history_in(f.data());
  // The old entry is neither replaced nor moved; the new one follows it.
  EXPECT_EQ(ids_of(saved), (std::vector<std::string>{old_id, *again}));
}

TEST(HistoryCommands, RedownloadAsksForTheFolderTheDownloadWasMadeIn) {
  testing::HttpTestServer server;
  TempDir place;
  struct Case {
    std::string dest_path;  // the entry's, below `place` unless it is a bare name or starts with ".."
    bool old_file_on_disk;
    std::string expected;  // the new download's, below `place`; "~" for the default folder
  };
  // A last folder that looks made for the file is dropped, and the download is asked for in its
  // parent: "r2/x (2).bin/x.bin" gives "r2", hence "r2/x.bin/x.bin". Any other folder is kept
  // whole, so "r4/plain" gains an "x.bin" folder inside it. "x (1000).bin" counts as such an
  // ordinary folder.
  const std::vector<Case> cases = {
      {"r1/x.bin/x.bin", false, "r1/x.bin/x.bin"},
      {"r2/x (2).bin/x.bin", false, "r2/x.bin/x.bin"},
      {"r3/x (nuevo)/x.bin", false, "r3/x.bin/x.bin"},
      {"r8/x (nuevo 0a1b2c3d)/x.bin", false, "r8/x.bin/x.bin"},
      {"r4/plain/x.bin", false, "r4/plain/x.bin/x.bin"},
      {"r5/x (1000).bin/x.bin", false, "r5/x (1000).bin/x.bin/x.bin"},
      {"r6/x.bin/x.bin", true, "r6/x (1).bin/x.bin"},
      {"x.bin", false, "~/x.bin/x.bin"},
      // A relative folder (never one the page gives) lies inside Downloads.
      {"../r7/x.bin/x.bin", false, "~/../r7/x.bin/x.bin"},
  };
  std::vector<HistoryEntry> entries;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Bare names and ".." paths must reach the history still relative; the rest become absolute
    // below `place`.
    const bool as_is = c.dest_path.find('/') == std::string::npos || c.dest_path.starts_with("..");
    const std::string dest = as_is ? c.dest_path : (place / c.dest_path).string();
    if (c.old_file_on_disk) place.write(c.dest_path, "old");
    HistoryEntry e = entry("h" + std::to_string(i), 1, server.url("/files/x.bin?size=3000"), dest);
    // These values differ from those `entry` sets or leaves alone, so a field lost on the way to
    // the new task shows up below.
    e.segments = 4;
    e.max_connections = 3;
    e.max_speed_kbps = 50000;
    e.interface = "lo";
    e.interfaces = {"lo"};
    // Not a possible SHA-256, which does not matter here: the test checks the registered task and
    // never waits for the download to end.
    e.expected_sha256 = "ABC";
    entries.push_back(e);
  }
  // Built last because the entries need the server's URL; it is also destroyed first, while the
  // server and `place` still exist.
  AppFixture f(with_history(entries));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.dest_path);
    auto id = redownload(f.manager(), f.app().history(), entries[i].id);
    ASSERT_TRUE(id.ok()) << id.error();
    auto task = f.manager().find_task(*id);
    ASSERT_TRUE(task);
    // "~/" is cut off and the rest joined to Downloads. Path comparison does not resolve "..", so
    // the "r7" case expects it still in the task's path.
    const fs::path expected = c.expected.starts_with("~/") ? f.downloads() / c.expected.substr(2) : place / c.expected;
    EXPECT_EQ(task->dest_path, expected);
    EXPECT_EQ(task->url, entries[i].url);
    EXPECT_EQ(task->filename, "x.bin");
    EXPECT_EQ(task->segments, 4u);
    EXPECT_EQ(task->max_connections, 3u);
    EXPECT_EQ(task->max_speed_kbps, 50000u);
    EXPECT_EQ(task->interface, "lo");
    EXPECT_EQ(task->interfaces, std::vector<std::string>{"lo"});
    EXPECT_EQ(task->expected_sha256, "ABC");
  }
  // Every case uses the same URL, yet each call must register its own task.
  EXPECT_EQ(f.manager().list_tasks().size(), cases.size());
  EXPECT_EQ(read_file(place / "r6/x.bin/x.bin"), "old");
}

TEST(HistoryCommands, RedownloadFailuresRegisterNothing) {
  // The URL is three spaces: the entry is found by its id, but such a URL must be refused as
  // empty.
  AppFixture f(with_history({entry("blank", 1, "   ")}));
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"nope", "la entrada no está en el historial"},
      {"blank", "la URL está vacía"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(redownload(f.manager(), f.app().history(), c.id).error(), c.error);
  }
  EXPECT_TRUE(f.manager().list_tasks().empty());
  // A failed attempt leaves the entry in the history, once.
  EXPECT_EQ(ids_of(f.app().history().entries()), std::vector<std::string>{"blank"});
}

}  // namespace
}  // namespace quilvo
