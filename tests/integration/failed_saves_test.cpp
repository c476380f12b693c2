// Saves of records that fail (a read-only data folder) and what interrupted saves leave behind: a
// failure is told on standard error, and the next start deletes the program's own leftover temporary
// files, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "downloader/file_naming.h"
#include "persistence/task_records.h"
#include "startup/startup.h"
#include "support/all.h"
#include "support/saved_records.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpTestServer;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program on a data folder it cannot write (a read-only mount, which binds the administrator as
// well): the start, a whole download and the end go on, and every record that could not be saved is
// named on standard error with the system's reason.
TEST(FailedSaves, EachIsToldOnStandardErrorWithTheSystemsReason) {
  testing::require_tool("/usr/bin/unshare");
  HttpTestServer server;
  TempDir home("quilvo-home");
  const fs::path data = home / ".quilvo-downloads";
  fs::create_directories(data);
  // A mount namespace of the host's own, where the data folder is mounted again read-only.
  ChildProcess host({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--propagation", "private", "/bin/sh",
                     "-c", "mount --bind -o ro \"$1\" \"$1\" && exec \"$2\"", "sh", data.string(), QUILVO_TEST_HOST},
                    {{"HOME", home.path().string()}});
  ASSERT_TRUE(host.wait_for_line("ready", 30s)) << host.stderr_text();
  host.write_stdin("a add " + server.url("/files/s.bin?size=100000") + " 1 1\n");
  const auto added = host.wait_for_line("a ", 30s);
  ASSERT_TRUE(added && added->starts_with("a added ")) << added.value_or("(nothing)");
  const std::string id = added->substr(8, added->find(' ', 8) - 8);
  host.write_stdin("b wait " + id + " completed 60\n");
  ASSERT_EQ(host.wait_for_line("b ", 90s), "b reached");
  host.close_stdin();
  ASSERT_EQ(host.wait(30s), 0);

  const std::string reason = ": Read-only file system (os error 30)";
  const std::string history =
      "Quilvo Download Manager: no se pudo guardar " + (data / "history.json").string() + reason;
  const std::string task_state =
      "Quilvo Download Manager: no se pudo guardar " + (data / (id + ".json")).string() + reason;
  const auto lines = lines_of(host.stderr_text());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{history, task_state}))
      << host.stderr_text();
  EXPECT_TRUE(fs::is_empty(data));
}

// What interrupted saves leave: the data folder's record names, and beside the sidecar of a download
// the start brings back (restored or imported) that sidecar's temporary name; regular files only.
// Anything else named like them is someone else's: a file of that name in Downloads may have come
// with an archive.
TEST(FailedSaves, TheNextStartDeletesTheProgramsOwnLeftoversOnly) {
  TempDir home("quilvo-home");
  const fs::path data = home / ".quilvo-downloads";
  const fs::path downloads = home / "Downloads";
  const fs::path outside = home.write("outside/kept.quilvo.json.tmp", "not the program's");
  const std::string id = new_uuid_v4();
  home.write(".quilvo-downloads/history.json", "[]");
  // A paused download known by its task state file, and a completed one known by its sidecar.
  for (const char* name : {"a.bin", "b.bin"}) {
    PersistedDownload r;
    r.id = testing::record_id(name);
    r.url = std::string("http://127.0.0.1:9/") + name;
    r.filename = name;
    r.dest_path = (downloads / name / name).string();
    r.state = name[0] == 'a' ? "paused" : "completed";
    if (name[0] == 'a') save_persisted(task_state_path(data, r.id), r, FolderAccess::OwnerOnly);
    save_persisted(sidecar_path(r.dest_path), r);
  }
  // A sidecar no download comes back from: a "paused" one with no task state file.
  home.write("Downloads/c.bin/c.bin.quilvo.json", "{}");
  const std::vector<fs::path> gone = {
      home.write(".quilvo-downloads/history.json.tmp", "[1"),
      home.write(".quilvo-downloads/settings.json.tmp", "{"),
      home.write(".quilvo-downloads/" + id + ".json.tmp", "{"),
      home.write("Downloads/a.bin/a.bin.quilvo.json.tmp", "{"),
      home.write("Downloads/b.bin/b.bin.quilvo.json.tmp", "{"),
  };
  std::vector<fs::path> kept = {
      home.write("Downloads/backup/notes.quilvo.json.tmp", "the user's"),
      home.write("Downloads/b.bin.quilvo.json.tmp", "{"),
      home.write("Downloads/c.bin/c.bin.quilvo.json.tmp", "{"),
      home.write(".quilvo-downloads/notes.json.tmp", "{"),
      home.write(".quilvo-downloads/" + id + ".tmp", "{"),
      home.write(".quilvo-downloads/" + id + ".json.tmp.bak", "{"),
      home.write(".quilvo-downloads/sub/" + new_uuid_v4() + ".json.tmp", "{"),
      home.write("Downloads/c.bin.json.tmp", "{"),
      home.write("Downloads/d.bin.tmp", "{"),
  };
  const fs::path data_link = data / (new_uuid_v4() + ".json.tmp");
  fs::create_symlink(outside, data_link);
  const fs::path downloads_link = downloads / "e.bin.quilvo.json.tmp";
  fs::create_symlink(outside, downloads_link);
  fs::create_directories(downloads / "f.quilvo.json.tmp");
  fs::create_directory_symlink(home / "outside", downloads / "out");
  kept.insert(kept.end(), {data_link, downloads_link, downloads / "f.quilvo.json.tmp", outside});

  auto app = start_application({.home = home.path()});
  ASSERT_TRUE(app->wait_registered(30s));
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(testing::read_file(outside), "not the program's");
}

}  // namespace
}  // namespace quilvo
