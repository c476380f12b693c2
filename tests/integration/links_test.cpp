// Symbolic links where the program keeps its own files (a destination, its part files, its records):
// put there by another program or an extracted archive, they must never lend the program a file of
// the user's to read, cut or write. Real transfers from the local HTTP test server, real links.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/download_commands.h"
#include "commands/file_commands.h"
#include "commands/part_merge.h"
#include "downloader/file_naming.h"
#include "downloader/part_files.h"
#include "persistence/task_records.h"
#include "startup/startup.h"
#include "support/all.h"
#include "support/app_fixture.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppFixture;
using testing::HttpTestServer;
using testing::read_file;
using testing::TempDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr const char* kPrecious = "the user's own file, kept outside the Downloads folder";

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Puts a link to `target` where `at` is, whatever stood there.
void plant_link(const fs::path& at, const fs::path& target) {
  fs::remove(at);
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::string state_of(const DownloadTask& task) { return std::string(state_name(task.get_state())); }

// Adds a throttled download of `file` (served under `key`, so its rate can be lifted later) and pauses
// it once it has bytes on disk.
std::string paused_part_way(AppFixture& f, const HttpTestServer& server, const std::string& file, std::uint64_t size,
                            std::uint64_t segments, const std::string& key) {
  NewDownloadMeta meta;
  meta.url = server.url("/files/" + file + "?size=" + std::to_string(size) + "&rate=300000&key=" + key);
  meta.segments = segments;
  const std::string id = f.add(meta);
  EXPECT_TRUE(f.events().wait_for([&](const nlohmann::json& j) { return j["id"] == id && j["received"] > 0; }));
  f.pause(id);
  return id;
}

// A download stopped part-way, then a link put in place of one of its files, then resumed: the run
// fails naming the link, or finishes without ever writing through it.
TEST(Links, ARunNeverWritesThroughALinkPutAmongItsFiles) {
  struct Row {
    const char* name;
    std::uint64_t segments;
    std::function<fs::path(const DownloadTask&)> link_at;
    const char* ends;
    const char* error;  // with "failed"
    bool link_stays;    // else a file of the program's own stands there at the end, or nothing
  };
  const std::vector<Row> rows = {
      {"destination of one stream", 1, [](const DownloadTask& t) { return t.dest_path; }, "failed",
       "no se pudo crear el archivo: es un enlace simbólico", true},
      {"part file of a segment", 4, [](const DownloadTask& t) { return PartFiles::beside(t.dest_path, 4).path(1); },
       "failed", "no se pudo abrir la parte: es un enlace simbólico", true},
      {"destination the parts are joined into", 4, [](const DownloadTask& t) { return t.dest_path; }, "failed",
       "no se pudo crear el archivo final: es un enlace simbólico", true},
      {"sidecar record", 4, [](const DownloadTask& t) { return sidecar_path(t.dest_path); }, "completed", "", false},
      {"task state file", 1, [](const DownloadTask& t) { return t.record_path; }, "completed", "", false},
  };
  HttpTestServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppFixture f;
    const fs::path outside = f.home().write("outside/victim.txt", kPrecious);
    const std::string key = std::string("k") + std::to_string(&row - rows.data());
    const std::string id = paused_part_way(f, server, "l.bin", 6 * kMiB, row.segments, key);
    const auto task = f.manager().find_task(id);
    const fs::path link = row.link_at(*task);
    plant_link(link, outside);

    server.set(key, {{"rate", ""}});
    ASSERT_TRUE(resume_download(f.manager(), id).ok());
    const auto end = f.wait_end(id, row.ends);
    EXPECT_EQ(state_of(*task), row.ends);
    if (std::string(row.ends) == "failed") {
      EXPECT_EQ(end["error"], row.error);
    } else {
      EXPECT_EQ(testing::sha256_file(task->dest_path), testing::expected_sha256(6 * kMiB));
    }
    EXPECT_EQ(read_file(outside), kPrecious);
    EXPECT_EQ(is_link(link), row.link_stays);
  }
}

// A download stopped part-way, then its own folder swapped for a link to another folder holding a
// file of the same name, or one of its files swapped for another name of a file outside: the resume
// fails naming what it met, and nothing outside is written, cut or added to.
TEST(Links, AResumeNeverWritesOutsideItsOwnFolderAndFiles) {
  struct Row {
    const char* name;
    std::uint64_t segments;
    // Swaps something of the paused download for a way to `outside`, a folder holding "victim.txt".
    std::function<void(const DownloadTask&, const fs::path& outside)> swap;
    const char* error;
  };
  const auto link_folder = [](const DownloadTask& t, const fs::path& outside) {
    fs::remove_all(t.dest_path.parent_path());
    fs::create_directory_symlink(outside, t.dest_path.parent_path());
  };
  const auto hard_link = [](const fs::path& at, const fs::path& outside) {
    fs::remove(at);
    fs::create_hard_link(outside / "victim.txt", at);
  };
  const std::vector<Row> rows = {
      {"folder linked, one stream", 1, link_folder, "no se pudo crear el archivo: es un enlace simbólico"},
      {"folder linked, four segments", 4, link_folder, "no se pudo abrir la parte: es un enlace simbólico"},
      {"destination hard-linked, one stream", 1,
       [&](const DownloadTask& t, const fs::path& outside) { hard_link(t.dest_path, outside); },
       "no se pudo abrir el archivo: tiene más de un enlace"},
      {"part file hard-linked, four segments", 4,
       [&](const DownloadTask& t, const fs::path& outside) {
         hard_link(PartFiles::beside(t.dest_path, 4).path(2), outside);
       },
       "no se pudo abrir la parte: tiene más de un enlace"},
  };
  HttpTestServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppFixture f;
    const fs::path outside = f.home() / "Documents";
    f.home().write("Documents/victim.txt", kPrecious);
    const std::string key = std::string("o") + std::to_string(&row - rows.data());
    const std::string id = paused_part_way(f, server, "victim.txt", 4 * kMiB, row.segments, key);
    const auto task = f.manager().find_task(id);
    row.swap(*task, outside);
    const auto before = testing::snapshot_tree(outside);

    server.set(key, {{"rate", ""}});
    ASSERT_TRUE(resume_download(f.manager(), id).ok());
    const auto end = f.wait_end(id, "failed");
    EXPECT_EQ(end["error"], row.error);
    EXPECT_EQ(testing::snapshot_tree(outside), before);
  }
}

// A finished download whose file was swapped for a link: a rehash does not read the linked file, and
// a move to one interface does not fold parts into it.
TEST(Links, ALinkAtAFinishedOrStoppedDestinationIsNeitherReadNorWritten) {
  HttpTestServer server;
  AppFixture f;
  const fs::path outside = f.home().write("outside/victim.txt", kPrecious);
  NewDownloadMeta meta;
  meta.url = server.url("/files/r.bin?size=5000");
  meta.segments = 1;
  const std::string id = f.add(meta);
  f.wait_end(id, "completed");
  const auto task = f.manager().find_task(id);
  plant_link(task->dest_path, outside);
  const auto rehash = rehash_download(f.manager(), id);
  EXPECT_EQ(rehash.error(), "no se pudo leer el archivo en disco: ya no es un archivo normal");

  // The fold of leading parts into the destination: a linked part is not read, and a linked
  // destination not written.
  TempDir dir;
  const fs::path other_part = dir.write("other-part", testing::expected_bytes(kMiB, kMiB, 7));
  const fs::path elsewhere = dir.write("elsewhere", kPrecious);
  const fs::path dest = dir / "d.bin";
  const PartFiles parts{dest, "d.bin", 2};
  dir.write(parts.path(0), testing::expected_bytes(0, kMiB));
  plant_link(parts.path(1), other_part);
  merge_leading_parts(dest, "d.bin", 2, 2 * kMiB);
  EXPECT_TRUE(read_file(dest) == testing::expected_bytes(0, kMiB));
  EXPECT_TRUE(read_file(other_part) == testing::expected_bytes(kMiB, kMiB, 7));
  plant_link(dest, elsewhere);
  merge_leading_parts(dest, "d.bin", 2, 2 * kMiB);
  EXPECT_EQ(read_file(elsewhere), kPrecious);
  EXPECT_TRUE(is_link(dest));
}

PersistedDownload completed_record(const fs::path& dest) {
  PersistedDownload r;
  r.id = new_uuid_v4();
  r.url = "http://127.0.0.1:9/" + dest.filename().string();
  r.filename = dest.filename();
  r.dest_path = dest;
  r.segments = 1;
  r.created_at = 1700000000;
  r.completed_at = 1700000100;
  r.state = "completed";
  r.hash_valid = false;  // a failed download: resumable by the user, and its removal deletes files
  return r;
}

// Records found in the Downloads folder at start: one whose destination is a link, or whose folder
// chain leaves the Downloads folder, is not imported; the Downloads folder itself may be a link.
TEST(Links, TheImportTakesNoRecordWhoseDestinationIsALink) {
  TempDir home("quilvo-home");
  // The Downloads folder on another disk, as many set it up.
  const fs::path disk = home / "disk/Downloads";
  fs::create_directories(disk);
  fs::create_directory_symlink(disk, home / "Downloads");
  const fs::path downloads = home / "Downloads";
  const fs::path outside = home.write("outside/victim.txt", kPrecious);
  fs::create_directories(home / "outside/folder");

  struct Row {
    const char* name;
    std::function<fs::path()> plant;  // gives the record's destination
    bool imported;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"destination linked out of the folder", [&] {
         plant_link(downloads / "s/victim.txt", outside);
         return downloads / "s/victim.txt";
       }, false},
      {"destination linked to a file inside", [&] {
         home.write("disk/Downloads/s/real.txt", "x");
         plant_link(downloads / "s/inner.txt", downloads / "s/real.txt");
         return downloads / "s/inner.txt";
       }, false},
      {"folder on the way linked out of the folder", [&] {
         plant_link(downloads / "out", home / "outside/folder");
         return downloads / "out/c.txt";
       }, false},
      {"plain file", [&] {
         home.write("disk/Downloads/p/p.txt", "x");
         return downloads / "p/p.txt";
       }, true},
      {"missing file", [&] { return downloads / "m/m.txt"; }, true},
  };
  // clang-format on
  std::vector<std::string> expected;
  std::vector<std::pair<std::string, const char*>> ids;
  for (const auto& row : rows) {
    const PersistedDownload r = completed_record(row.plant());
    ids.emplace_back(r.id, row.name);
    save_persisted(sidecar_path(r.dest_path), r);
    if (row.imported) expected.push_back(r.id);
  }
  const auto before = testing::snapshot_tree(home / "outside");

  auto app = start_application({.home = home.path()});
  ASSERT_TRUE(app->wait_registered(30s));
  for (const auto& [id, name] : ids) {
    SCOPED_TRACE(name);
    const bool taken = app->manager().find_task(id) != nullptr;
    EXPECT_EQ(taken, std::find(expected.begin(), expected.end(), id) != expected.end());
  }
  // What was imported reads its file through the Downloads folder's link.
  EXPECT_TRUE(rehash_download(app->manager(), expected.front()).ok());
  EXPECT_EQ(testing::snapshot_tree(home / "outside"), before);
}

// With the Downloads folder a link to another disk, a download runs in parts, pauses, resumes and
// completes as anywhere else.
TEST(Links, ADownloadsFolderThatIsALinkKeepsWorking) {
  HttpTestServer server;
  AppFixture f([](const TempDir& home) {
    fs::create_directories(home / "disk/Downloads");
    fs::create_directory_symlink(home / "disk/Downloads", home / "Downloads");
  });
  NewDownloadMeta meta;
  meta.url = server.url("/files/d.bin?size=" + std::to_string(4 * kMiB) + "&rate=400000&key=d");
  meta.segments = 4;
  const std::string id = f.add(meta);
  ASSERT_TRUE(f.events().wait_for([&](const nlohmann::json& j) { return j["id"] == id && j["received"] > 0; }));
  f.pause(id);
  server.set("d", {{"rate", ""}});
  ASSERT_TRUE(resume_download(f.manager(), id).ok());
  f.wait_end(id, "completed");
  const auto task = f.manager().find_task(id);
  EXPECT_EQ(testing::sha256_file(task->dest_path), testing::expected_sha256(4 * kMiB));
  EXPECT_TRUE(fs::is_regular_file(f.home() / "disk/Downloads" / task->dest_path.lexically_relative(f.downloads())));
  const auto rehash = rehash_download(f.manager(), id);
  ASSERT_TRUE(rehash.ok()) << rehash.error();
  EXPECT_EQ(rehash->sha256, testing::expected_sha256(4 * kMiB));
}

}  // namespace
}  // namespace quilvo
