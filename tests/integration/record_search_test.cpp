// Finding saved records at start in real folders, hostile ones included: whatever is not a sound record
// of its own place is skipped, and nothing on disk changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "persistence/record_search.h"
#include "persistence/task_records.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::record_id;
using testing::TempDir;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A completed record whose id is the program's form of `name`.
PersistedDownload completed(const std::string& name, const fs::path& dest) {
  PersistedDownload r;
  r.id = record_id(name);
  r.url = "https://h/" + dest.filename().string();
  r.filename = dest.filename();
  r.dest_path = dest;
  r.segments = 4;
  r.created_at = 1700000000;
  r.state = "completed";
  r.completed_at = 1700000100;
  r.sha256 = std::string(64, 'a');
  return r;
}

std::string text_of(const PersistedDownload& r) { return write_persisted_json(r).value(); }

// Writes the record where it belongs: at the sidecar path of its own destination.
void put_own(const PersistedDownload& r) { write_text(sidecar_path(r.dest_path), text_of(r)); }

std::vector<std::string> ids_of(const std::vector<PersistedDownload>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// The ids of the program's form of these names, sorted.
std::vector<std::string> sorted_ids(std::initializer_list<const char*> names) {
  std::vector<std::string> ids;
  for (const char* n : names) ids.push_back(record_id(n));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Runs the search with a deadline: a walk stuck on a FIFO or a loop must fail the test, not hang it.
std::vector<PersistedDownload> find_within_deadline(const fs::path& root, const std::vector<fs::path>& fifos) {
  auto search = std::async(std::launch::async, [&] { return find_completed_sidecars(root); });
  if (search.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the search did not end";
    // A reader stuck on a FIFO gets its end of file; a walk caught in a loop cannot be stopped.
    for (const auto& f : fifos) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
    if (search.wait_for(5s) != std::future_status::ready) {
      std::fprintf(stderr, "the search is caught in a loop\n");
      std::abort();
    }
  }
  return search.get();
}

TEST(FindCompletedSidecars, TakesOnlyCompletedRecordsOfTheirOwnPlace) {
  TempDir dir;
  const fs::path downloads = dir / "home/Downloads";
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);

  // Taken.
  put_own(completed("a", downloads / "a.zip"));
  put_own(completed("b", downloads / "sub/deep/b.bin"));
  put_own(completed("c", downloads / "x.quilvo.json/c.iso"));  // a folder named like a record
  put_own(completed("d", downloads / "sub/d.txt"));
  fs::create_directory_symlink(downloads / "sub", downloads / "alias");  // d is found once
  fs::path deepest = downloads;
  for (std::size_t i = 0; i < kMaxSidecarDepth; ++i) deepest /= "n";
  put_own(completed("e", deepest / "e.zip"));

  // Skipped: not completed, not sound, not a record of its own place, or reached only through a link
  // that leads out of the Downloads folder.
  auto paused = completed("paused", downloads / "p.zip");
  paused.state = "paused";
  put_own(paused);
  auto capital = completed("capital", downloads / "q.zip");
  capital.state = "Completed";
  put_own(capital);
  const std::string good = text_of(completed("r", downloads / "r.zip"));
  write_text(downloads / "corrupt.zip.quilvo.json", "{\"id\": \"corrupt\", ");
  write_text(downloads / "r.zip.quilvo.json", good.substr(0, good.size() / 2));
  write_text(downloads / "dup.zip.quilvo.json",
             text_of(completed("dup", downloads / "dup.zip")).insert(1, R"("id":"x",)"));
  auto wrong_type = text_of(completed("type", downloads / "type.zip"));
  wrong_type.replace(wrong_type.find("\"segments\": 4"), 13, "\"segments\": \"4\"");
  write_text(downloads / "type.zip.quilvo.json", wrong_type);
  auto many = completed("many", downloads / "many.zip");
  many.segments = kMaxSavedSegments + 1;
  put_own(many);
  // A sound record made larger than a record file may be by white space after it.
  write_text(downloads / "big.zip.quilvo.json",
             text_of(completed("big", downloads / "big.zip")) + std::string(kMaxRecordFileBytes, ' '));
  const fs::path fifo = downloads / "fifo.zip.quilvo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto evil = completed("evil", downloads / "g.zip");
  evil.id = "../evil";
  put_own(evil);
  auto renamed = completed("renamed", downloads / "h.zip");
  renamed.filename = "other.zip";
  put_own(renamed);
  write_text(downloads / "moved.zip.quilvo.json", text_of(completed("moved", downloads / "elsewhere/moved.zip")));
  write_text(downloads / "passwd.quilvo.json", text_of(completed("passwd", "/etc/passwd")));
  // The link's own path is the record's sidecar path, but the record lies outside.
  write_text(outside / "k.zip.quilvo.json", text_of(completed("k", downloads / "k.zip")));
  fs::create_symlink(outside / "k.zip.quilvo.json", downloads / "k.zip.quilvo.json");
  // A folder link out of the Downloads folder, to records consistent with either path.
  fs::create_directory_symlink(outside, downloads / "out");
  put_own(completed("l", outside / "l.zip"));
  write_text(outside / "m.zip.quilvo.json", text_of(completed("m", downloads / "out/m.zip")));
  fs::create_directory_symlink(downloads, downloads / "sub/loop");
  put_own(completed("too-deep", deepest / "n/e.zip"));

  const auto before = testing::snapshot_tree(dir.path());
  const auto found = find_within_deadline(downloads, {fifo});
  EXPECT_EQ(testing::snapshot_tree(dir.path()), before);

  auto ids = ids_of(found);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), record_id("a"));  // a folder's files before its sub-folders
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, sorted_ids({"a", "b", "c", "d", "e"}));
  EXPECT_EQ(found.front(), completed("a", downloads / "a.zip"));
}

TEST(FindCompletedSidecars, MissingRootAndRelativeDestinations) {
  TempDir dir;
  EXPECT_TRUE(find_completed_sidecars(dir / "missing").empty());

  // With HOME unusable the Downloads folder is relative, and a sidecar nests its folder once more.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  put_own(completed("n", "./Downloads/n.zip"));
  const auto found = find_completed_sidecars("./Downloads");
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir / "Downloads/Downloads/n.zip.quilvo.json"));
  EXPECT_EQ(ids_of(found), std::vector<std::string>{record_id("n")});
}

// The program builds paths from ids ("<id>.json" in the data folder), so both readers take a record
// only with an id of the form the program gives: never one naming another file there.
TEST(SavedRecordIds, BothReadersTakeOnlyIdsOfTheProgramsForm) {
  TempDir dir;
  const fs::path data = dir / "data", downloads = dir / "Downloads";
  std::string upper = record_id("upper");
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string ids[] = {record_id("ours"),        "settings", "history", "instance", "plain", upper,
                             record_id("padded") + " "};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    auto r = completed("unused", downloads / name / name);
    r.id = ids[i];
    put_own(r);
    r.state = "paused";
    write_text(data / (ids[i] + ".json"), text_of(r));
  }
  EXPECT_EQ(ids_of(find_completed_sidecars(downloads)), std::vector<std::string>{record_id("ours")});
  EXPECT_EQ(ids_of(load_task_state_files(data)), std::vector<std::string>{record_id("ours")});
}

TEST(LoadTaskStateFiles, ReadsRecordsNamedByTheirIds) {
  TempDir dir;
  const fs::path data = dir / "data";
  // A paused record with this very id.
  auto saved = [&](const std::string& id) {
    auto r = completed("x", dir / "Downloads/x.zip");
    r.id = id;
    r.state = "paused";
    return text_of(r);
  };
  auto own_file = [&](const char* name) { return data / (record_id(name) + ".json"); };
  write_text(own_file("a"), saved(record_id("a")));
  write_text(own_file("g"), text_of(completed("g", dir / "Downloads/g.zip")));  // the state is not looked at
  write_text(data / "settings.json", saved("settings"));
  write_text(data / "history.json", saved("history"));
  write_text(data / (record_id("b") + ".json.tmp"), saved(record_id("b")));
  write_text(data / ".json", saved(""));
  write_text(data / "Settings.json", R"({"max_connections":4,"max_speed_kbps":0})");
  write_text(own_file("c"), saved(record_id("other")));  // not its own file
  write_text(data / "d.json", saved("../d"));
  fs::create_directories(own_file("e"));
  write_text(dir / "f-outside.json", saved(record_id("f")));
  fs::create_symlink(dir / "f-outside.json", own_file("f"));

  const auto before = testing::snapshot_tree(dir.path());
  auto ids = ids_of(load_task_state_files(data));
  EXPECT_EQ(testing::snapshot_tree(dir.path()), before);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, sorted_ids({"a", "g"}));
  EXPECT_TRUE(load_task_state_files(dir / "missing").empty());
}

}  // namespace
}  // namespace quilvo
