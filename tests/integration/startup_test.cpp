// The start-up without a window on real home folders: settings and history read at start, a
// download's records and history entry through its life, the restore of task state files with the
// auto-resume, the import of completed sidecars and the exit save.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/download_commands.h"
#include "commands/file_commands.h"
#include "commands/state_commands.h"
#include "downloader/add_download.h"
#include "downloader/download_info.h"
#include "downloader/file_ops.h"
#include "downloader/part_files.h"
#include "persistence/file_persistence.h"
#include "persistence/restore.h"
#include "persistence/settings_file.h"
#include "persistence/task_records.h"
#include "persistence/task_snapshot.h"
#include "startup/startup.h"
#include "support/content.h"
#include "support/http_test_server.h"
#include "support/recording_sink.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"
#include "support/thread_gate.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::record_id;
using testing::saved_history_in;
using testing::saved_record_at;
using testing::TempDir;

// A home folder for one start, with the paths the program uses in it.
struct Home {
  TempDir dir{"quilvo-home"};
  fs::path data() const { return dir / ".quilvo-downloads"; }
  fs::path downloads() const { return dir / "Downloads"; }
  // A destination as the program makes them: the file in a folder of its own name.
  fs::path dest(const std::string& name) const { return downloads() / name / name; }
};

std::unique_ptr<Application> start(const Home& home, std::shared_ptr<EventSink> events = nullptr,
                                   std::chrono::milliseconds poll = 500ms) {
  auto app = start_application({.home = home.dir.path(), .events = std::move(events), .auto_resume_poll = poll});
  EXPECT_TRUE(app->wait_registered(30s));
  return app;
}

// A record whose id is the program's form of `name`.
PersistedDownload record(const std::string& name, const fs::path& dest, std::uint64_t segments = 1) {
  PersistedDownload r;
  r.id = record_id(name);
  r.url = "http://127.0.0.1:9/" + dest.filename().string();
  r.filename = dest.filename();
  r.dest_path = dest;
  r.segments = segments;
  r.created_at = 1700000000;
  r.state = "paused";
  return r;
}

// As the program leaves them: the task state file and the sidecar, both "paused".
void save_paused(const Home& home, const PersistedDownload& r) {
  save_persisted(task_state_path(home.data(), r.id), r, FolderAccess::OwnerOnly);
  save_persisted(sidecar_path(r.dest_path), r);
}

std::string settings_text(const AppSettings& s) { return encode_json(s, JsonLayout::Compact).value(); }

TEST(Startup, FoldersFromHome) {
  EXPECT_EQ(home_folder(nullptr), fs::path("."));
  EXPECT_EQ(home_folder("\xff/x"), fs::path("."));
  EXPECT_EQ(home_folder(""), fs::path(""));
  EXPECT_EQ(home_folder(" /h o/ "), fs::path(" /h o/ "));  // verbatim
  EXPECT_EQ(data_folder(""), fs::path(".quilvo-downloads"));
  EXPECT_EQ(download_folder("/h/"), fs::path("/h/Downloads"));
  EXPECT_EQ(data_folder("/h"), fs::path("/h/.quilvo-downloads"));
}

TEST(Startup, SettingsAreReadStrictlyAndUsedAsWritten) {
  const std::string defaults = settings_text(AppSettings{});
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, defaults},
      {R"({"max_connections":8,"max_speed_kbps":500})",
       R"({"max_connections":8,"max_speed_kbps":500,"interface":null,"resume_on_start":false,"max_auto_resume":3})"},
      {"[6,100]",
       R"({"max_connections":6,"max_speed_kbps":100,"interface":null,"resume_on_start":false,"max_auto_resume":3})"},
      // Used as written: nothing clamped or trimmed; unknown keys skipped whatever they hold.
      {R"( {"x":{"y":[1]},"max_connections":0,"max_speed_kbps":0,"interface":" eth0 ","resume_on_start":true,"max_auto_resume":40} )",
       R"({"max_connections":0,"max_speed_kbps":0,"interface":" eth0 ","resume_on_start":true,"max_auto_resume":40})"},
      {"[1]", defaults},
      {"[1,2,null,false,3,4]", defaults},
      {"\xEF\xBB\xBF[6,100]", defaults},
      {"[6,100] x", defaults},
      {R"({"max_connections":8,"max_connections":8,"max_speed_kbps":1})", defaults},
      {R"({"max_connections":8})", defaults},
      {R"({"max_connections":-1,"max_speed_kbps":1})", defaults},
      {R"({"max_connections":8,"max_speed_kbps":1,"resume_on_start":null})", defaults},
      {"", defaults},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(no file)"));
    TempDir data;
    if (text) data.write("settings.json", *text);
    EXPECT_EQ(settings_text(load_settings(data.path())), expected);
  }
}

TEST(Startup, FirstStartMakesAPrivateDataFolderAndWritesNoSettings) {
  Home home;
  {
    auto app = start(home);
    EXPECT_TRUE(app->manager().list_tasks().empty());
    EXPECT_EQ(app->manager().limiter->rate(), 0u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(home.data() / "history.json"), "[]");
  EXPECT_FALSE(fs::exists(home.data() / "settings.json"));

  home.dir.write(".quilvo-downloads/settings.json", R"({"max_connections":2,"max_speed_kbps":500})");
  auto app = start(home);
  EXPECT_EQ(app->manager().limiter->rate(), 500000u);
  EXPECT_EQ(app->manager().settings().max_connections, 2u);
}

// Counts, by name, the openings of the files directly in the watched folders from its creation on.
class OpenCounter {
 public:
  explicit OpenCounter(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid());
    for (const auto& f : folders) EXPECT_GE(::inotify_add_watch(fd_.get(), f.c_str(), IN_OPEN), 0) << f;
  }
  // Every opening queued so far (the kernel queues one as the file is opened).
  std::map<std::string, int> counts() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && (e->mask & IN_ISDIR) == 0) ++counts_[e->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return counts_;
  }

 private:
  Fd fd_;
  std::map<std::string, int> counts_;
};

TEST(Startup, AMissingOrRefusedHistoryIsRebuiltFromTheRecords) {
  for (const std::optional<std::string>& text : {std::optional<std::string>{}, std::optional<std::string>{"[{}]"},
                                                 std::optional<std::string>{"\xEF\xBB\xBF[]"}}) {
    SCOPED_TRACE(text.value_or("(no file)"));
    Home home;
    save_paused(home, record("p", home.dest("p.bin")));
    auto done = record("c", home.dest("c.bin"));
    done.state = "completed";
    save_persisted(sidecar_path(done.dest_path), done);
    if (text) home.dir.write(".quilvo-downloads/history.json", *text);
    OpenCounter opened({home.data(), home.dest("p.bin").parent_path(), home.dest("c.bin").parent_path()});

    auto app = start(home);
    // The rebuild's reads serve the restore and the import as well.
    auto counts = opened.counts();
    for (const std::string& name :
         {record_id("p") + ".json", std::string("p.bin.quilvo.json"), std::string("c.bin.quilvo.json")})
      EXPECT_EQ(counts[name], 1) << name;
    EXPECT_TRUE(app->manager().find_task(record_id("c")));
    const auto entries = app->history().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id + ":" + entries[0].state, record_id("p") + ":paused");
    EXPECT_EQ(entries[1].id + ":" + entries[1].state, record_id("c") + ":completed");
    EXPECT_EQ(saved_history_in(home.data()), entries);
    // The rebuilt list is the one the running program keeps up to date.
    app->manager().persistence().append_history(app->manager(), *app->manager().find_task(record_id("p")));
    EXPECT_EQ(saved_history_in(home.data()).size(), 2u);
  }
}

// A record file someone else could have written is skipped as a corrupt one is: a task state file
// or a sidecar of another user, or one that the group or others may write. One the others may only
// read is the user's as ever.
TEST(Startup, RecordFilesOthersCouldHaveWrittenAreSkipped) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, to give record files to another user (nobody)";
  const uid_t me = ::geteuid(), nobody = 65534;
  struct Row {
    const char* what;
    bool sidecar;
    uid_t owner;
    mode_t mode;
    bool taken;
  };
  const Row rows[] = {
      {"task state, the user's", false, me, 0644, true},
      {"task state of another user", false, nobody, 0600, false},
      {"task state the group may write", false, me, 0620, false},
      {"task state anyone may write", false, me, 0602, false},
      {"sidecar, the user's", true, me, 0644, true},
      {"sidecar of another user", true, nobody, 0644, false},
      {"sidecar anyone may write", true, me, 0666, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Home home;
    home.dir.write(".quilvo-downloads/history.json", "[]");
    auto r = record("r", home.dest("r.bin"));
    fs::path file = task_state_path(home.data(), r.id);
    if (row.sidecar) {
      r.state = "completed";
      file = sidecar_path(r.dest_path);
    }
    save_persisted(file, r, FolderAccess::OwnerOnly);
    ASSERT_EQ(::chown(file.c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
    auto app = start(home);
    EXPECT_EQ(app->manager().find_task(r.id) != nullptr, row.taken);
  }
}

// An address longer than any address can usefully be (64 KiB, see the design note) makes a record
// unsound, skipped by the restore and the import as any corrupt record is: a folder of planted
// records with huge addresses costs the start no more than their reading.
TEST(Startup, RecordsWithAnAddressPastTheBoundAreSkipped) {
  constexpr std::size_t kBound = std::size_t{64} << 10;
  for (const bool sidecar : {false, true}) {
    for (const std::size_t length : {kBound, kBound + 1}) {
      SCOPED_TRACE(std::string(sidecar ? "sidecar" : "task state") + ", address of " + std::to_string(length));
      Home home;
      home.dir.write(".quilvo-downloads/history.json", "[]");
      auto r = record("r", home.dest("r.bin"));
      r.url = "http://127.0.0.1:9/";
      r.url.resize(length, 'a');
      if (sidecar) {
        r.state = "completed";
        save_persisted(sidecar_path(r.dest_path), r);
      } else {
        save_persisted(task_state_path(home.data(), r.id), r, FolderAccess::OwnerOnly);
      }
      auto app = start(home);
      EXPECT_EQ(app->manager().find_task(r.id) != nullptr, length <= kBound);
    }
  }
}

// Holds the download in its first request until the test lets it go, as a pause does.
void pause(DownloadTask& task) { task.ask_to_stop(StopReason::Pause); }

TEST(SavedRecords, AddingWritesBothRecordsAndAQueuedEntryAndCompletionLeavesTheSidecar) {
  testing::HttpTestServer server;
  Home home;
  auto events = std::make_shared<testing::RecordingEventSink>();
  auto app = start(home, events);
  DownloadManager& manager = app->manager();
  const std::uint64_t size = 300000;

  auto first = add_download(manager, {.url = server.url("/files/first.bin?size=1000")});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(events->wait_for_state(*first, "completed"));
  // The server holds the first request of this one, so its records are seen as the addition left them.
  auto added =
      add_download(manager, {.url = server.url("/files/second.bin?key=k&delay=60000&size=" + std::to_string(size)),
                             .expected_sha256 = testing::expected_sha256(size)});
  ASSERT_TRUE(added.ok());
  const std::string id = *added;
  const auto task = manager.find_task(id);
  const auto files = files_of(*task);
  for (const auto& file : {files.task_state, files.sidecar}) {
    const auto r = saved_record_at(file);
    ASSERT_TRUE(r) << file;
    EXPECT_EQ(r->state, "paused");
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->expected_sha256, testing::expected_sha256(size));
    EXPECT_FALSE(r->completed_at || r->sha256);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  auto history = saved_history_in(home.data());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].id, id);
  EXPECT_EQ(history[1].state, "queued");

  server.set("k", {{"delay", ""}});
  pause(*task);
  ASSERT_TRUE(events->wait_for_state(id, "paused"));
  ASSERT_TRUE(resume_task(manager, id).ok());
  ASSERT_TRUE(events->wait_for_state(id, "completed"));
  ASSERT_TRUE(latest_run(*task)->wait_for(30s));

  EXPECT_FALSE(fs::exists(files.task_state));
  const auto sidecar = saved_record_at(files.sidecar);
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->state, "completed");
  EXPECT_EQ(sidecar->sha256, testing::expected_sha256(size));
  EXPECT_EQ(sidecar->hash_valid, true);
  EXPECT_EQ(sidecar->total, size);
  ASSERT_TRUE(sidecar->completed_at);
  EXPECT_GE(*sidecar->completed_at, task->created_at);
  history = saved_history_in(home.data());
  ASSERT_EQ(history.size(), 2u);  // updated in place
  EXPECT_EQ(history[1].id, id);
  EXPECT_EQ(history[1].state, "completed");
  EXPECT_EQ(history[1].sha256, sidecar->sha256);
  EXPECT_EQ(history, app->history().entries());
}

// Names "<prefix>0", "<prefix>1", ... of `length` bytes each at least.
std::vector<std::string> interface_names(std::size_t count, std::size_t length = 0) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "nic" + std::to_string(i);
    name.resize(std::max(length, name.size()), 'x');
    names.push_back(std::move(name));
  }
  return names;
}

TEST(SavedRecords, WhateverAnAdditionAcceptsARestartListsAgain) {
  testing::HttpTestServer server;
  Home home;
  auto events = std::make_shared<testing::RecordingEventSink>();
  auto app = start(home, events);
  struct Case {
    const char* what;
    NewDownloadMeta meta;
    std::string refused;  // the start of the refusal's text; empty when accepted
  };
  // No interface named here exists, so the runs go out unbound.
  const std::string size_text = "la descarga no se puede guardar: su registro ocuparía ";
  const std::vector<Case> cases = {
      {"one name 1,100 times",
       {.url = server.url("/files/same.bin?size=3000"),
        .segments = 1,
        .interfaces = std::vector<std::string>(1100, " nic0 ")},
       ""},
      {"1,024 names", {.url = server.url("/files/many.bin?status=404"), .interfaces = interface_names(1024)}, ""},
      {"1,025 names",
       {.url = server.url("/files/more.bin"), .interfaces = interface_names(1025)},
       "demasiadas interfaces: como máximo 1024"},
      {"long names", {.url = server.url("/files/long.bin"), .interfaces = interface_names(1000, 300)}, size_text},
      {"a huge expected digest",
       {.url = server.url("/files/digest.bin"), .expected_sha256 = std::string(300'000, 'a')},
       size_text},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    const auto added = add_download(app->manager(), c.meta);
    if (c.refused.empty()) {
      ASSERT_TRUE(added.ok()) << c.what << ": " << added.error();
      kept.push_back(*added);
      continue;
    }
    ASSERT_FALSE(added.ok()) << c.what;
    EXPECT_TRUE(added.error().starts_with(c.refused)) << c.what << ": " << added.error();
  }
  ASSERT_TRUE(events->wait_for_state(kept[0], "completed"));
  ASSERT_TRUE(events->wait_for_state(kept[1], "failed"));
  EXPECT_EQ(app->manager().find_task(kept[0])->segments, 1u);
  app.reset();

  // Nothing of a refused addition is left in Downloads.
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(home.downloads())) folders.insert(entry.path().filename());
  EXPECT_EQ(folders, (std::set<std::string>{"same.bin", "many.bin"}));
  app = start(home);
  for (const auto& id : kept) EXPECT_TRUE(app->manager().find_task(id)) << id;
}

TEST(Restore, TaskStateFilesComeBackPausedWithTheirBytesOnDisk) {
  Home home;
  home.dir.write(".quilvo-downloads/settings.json",
                 R"({"max_connections":6,"max_speed_kbps":100,"interface":" eth9 "})");
  home.dir.write(".quilvo-downloads/history.json", "[]");

  // Two segments, one part on disk; its task state file saved as failed with a verdict and a digest.
  // (Its sidecar says "paused", as the program leaves it: a sidecar of a failed digest check would
  // bring the download back through the import too.)
  auto parts = record("parts", home.dest("parts.bin"), 2);
  parts.state = "failed";
  parts.hash_valid = false;
  parts.sha256 = std::string(64, 'a');
  parts.completed_at = 5;
  parts.max_connections = 0;
  parts.seg_progress = {1, 1};
  save_persisted(task_state_path(home.data(), parts.id), parts, FolderAccess::OwnerOnly);
  save_persisted(sidecar_path(parts.dest_path), paused_record(parts));
  home.dir.write(fs::relative(PartFiles{home.dest("parts.bin"), "parts.bin", 0}.path(0), home.dir.path()),
                 std::string(3 << 20, 'x'));
  // One segment: the destination file itself.
  auto single = record("single", home.dest("single.bin"));
  single.max_speed_kbps = 250;
  single.interface = "   ";
  single.seg_progress = {7};
  save_paused(home, single);
  home.dir.write(fs::relative(single.dest_path, home.dir.path()), std::string(5000000, 'y'));
  // No bytes on disk: the saved counts when there is one per segment, else zeros.
  auto kept = record("kept", home.dest("kept.bin"), 8);
  kept.seg_progress = {1, 2, 3, 4, 5, 6, 7, 8};
  kept.max_connections = 20;
  kept.interfaces = {" wlan1 ", ""};
  save_paused(home, kept);
  auto short_list = record("short", home.dest("short.bin"), 4);
  short_list.seg_progress = {1, 2, 3};
  short_list.max_speed_kbps = 0;
  save_paused(home, short_list);
  // Four segments asked for, but the file was small: it ran as one stream into the destination.
  auto stream = record("stream", home.dest("stream.bin"), 4);
  stream.seg_progress = {7};
  save_paused(home, stream);
  home.dir.write(fs::relative(stream.dest_path, home.dir.path()), std::string(5000, 's'));
  // Counts whose sum no counter holds: not a record of the program's.
  auto wraps = record("wraps", home.dest("wraps.bin"), 2);
  wraps.seg_progress = {UINT64_MAX, 2};
  save_paused(home, wraps);

  const auto before = testing::snapshot_tree(home.dir.path());
  auto events = std::make_shared<testing::RecordingEventSink>();
  auto app = start(home, events);
  DownloadManager& m = app->manager();
  EXPECT_EQ(testing::snapshot_tree(home.dir.path()), before);  // nothing written, nothing deleted
  EXPECT_TRUE(events->updates().empty());
  EXPECT_TRUE(m.take_auto_resume_notice().empty());
  EXPECT_FALSE(m.find_task(record_id("wraps")));
  ASSERT_EQ(m.list_tasks().size(), 5u);

  struct Expected {
    std::string id;
    std::vector<std::uint64_t> counts;
    std::uint64_t connections;
    std::vector<std::string> interfaces;
    std::optional<std::string> interface;
    std::uint64_t rate;  // of the download's limiter
    bool own_limiter;
  };
  const Expected expected[] = {
      {"parts", {3 << 20, 0}, 2, {"eth9"}, std::nullopt, 100000, false},
      {"single", {5000000}, 1, {"eth9"}, std::nullopt, 250000, true},
      {"kept", {1, 2, 3, 4, 5, 6, 7, 8}, 8, {"wlan1"}, std::nullopt, 100000, false},
      {"short", {0, 0, 0, 0}, 4, {"eth9"}, std::nullopt, 100000, false},
      {"stream", {5000}, 4, {"eth9"}, std::nullopt, 100000, false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const auto t = m.find_task(record_id(e.id));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->get_state(), DownloadState::Paused);
    EXPECT_EQ(t->record_path, home.data() / (record_id(e.id) + ".json"));
    {
      std::lock_guard lk(t->progress->mu);
      EXPECT_EQ(t->progress->seg_progress, e.counts);
    }
    std::uint64_t sum = 0;
    for (auto c : e.counts) sum += c;
    EXPECT_EQ(t->progress->received.load(), sum);
    EXPECT_EQ(t->connections, e.connections);
    EXPECT_EQ(t->interfaces, e.interfaces);
    EXPECT_EQ(t->interface, e.interface);
    EXPECT_EQ(t->limiter->rate(), e.rate);
    EXPECT_EQ(t->limiter != m.limiter, e.own_limiter);
    const DownloadInfo now = t->snapshot();
    EXPECT_FALSE(now.error || now.completed_at || now.sha256 || t->stop_requested() || t->latest_run());
  }
  EXPECT_EQ(m.find_task(record_id("parts"))->snapshot().hash_valid, false);
  EXPECT_FALSE(m.find_task(record_id("parts"))->max_connections);
  EXPECT_EQ(m.find_task(record_id("kept"))->max_connections, 20u);

  // A restored download keeps its destination: a new one of the same name goes elsewhere.
  testing::HttpTestServer server;
  auto again = add_download(m, {.url = server.url("/files/parts.bin?size=10")});
  ASSERT_TRUE(again.ok());
  EXPECT_NE(m.find_task(*again)->dest_path, home.dest("parts.bin"));
}

TEST(Restore, ADownloadWhoseRunIsUnderWayIsNeverReplaced) {
  testing::HttpTestServer server;
  Home home;
  auto events = std::make_shared<testing::RecordingEventSink>();
  auto app = start(home, events);
  DownloadManager& m = app->manager();
  auto slow = add_download(m, {.url = server.url("/files/slow.bin?size=10000000&rate=100000"), .segments = 1});
  auto done = add_download(m, {.url = server.url("/files/done.bin?size=1000"), .segments = 1});
  ASSERT_TRUE(slow.ok() && done.ok());
  ASSERT_TRUE(events->wait_for_state(*slow, "running"));
  ASSERT_TRUE(events->wait_for_state(*done, "completed"));
  ASSERT_TRUE(latest_run(*m.find_task(*done))->wait_for(30s));
  const auto running = m.find_task(*slow);

  // The same ids come back from records, as when the restore and the import both find one download.
  std::vector<std::shared_ptr<DownloadTask>> again;
  for (const auto& id : {*slow, *done}) {
    auto r = record("again", m.find_task(id)->dest_path);
    r.id = id;
    again.push_back(rebuild_download(m, r, m.find_task(id)->client));
  }
  m.register_tasks(again);
  EXPECT_EQ(m.find_task(*slow), running);  // still the one a pause or the shutdown reaches
  EXPECT_EQ(m.find_task(*done), again[1]);
  EXPECT_EQ(m.find_task(*done)->get_state(), DownloadState::Paused);
}

// Each download's states in the order they were first reported (a state is reported more than once).
std::vector<std::string> states_in_order(const testing::RecordingEventSink& events,
                                         const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& u : events.updates()) {
    const std::string id = u.value("id", "");
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    const std::string entry = id + ":" + u.value("state", "");
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

TEST(AutoResume, OldestFirstOneAtATimeWithTheirNamesListedOnce) {
  testing::HttpTestServer server;
  Home home;
  home.dir.write(".quilvo-downloads/settings.json",
                 R"({"max_connections":4,"max_speed_kbps":0,"resume_on_start":true,"max_auto_resume":1})");
  const std::pair<const char*, std::uint64_t> saved[] = {{"c", 300}, {"a", 100}, {"b", 200}};
  for (const auto& [id, created] : saved) {
    auto r = record(id, home.dest(std::string(id) + ".bin"));
    r.url = server.url("/files/" + std::string(id) + ".bin?size=200000&rate=1000000");
    r.created_at = created;
    save_paused(home, r);
  }
  auto events = std::make_shared<testing::RecordingEventSink>();
  auto app = start(home, events, 10ms);
  const std::vector<std::string> ids{record_id("a"), record_id("b"), record_id("c")};
  for (const auto& id : ids) ASSERT_TRUE(events->wait_for_state(id, "completed")) << id;

  EXPECT_EQ(app->manager().take_auto_resume_notice(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
  EXPECT_TRUE(app->manager().take_auto_resume_notice().empty());
  // Each starts only once the one before it has ended: oldest first, and never two running at once.
  // (A download's "completed" event may come just after the next one's "running": its state changes
  // first, then it is reported.)
  const auto order = states_in_order(*events, ids);
  std::vector<std::string> started;
  for (const auto& entry : order)
    if (entry.ends_with(":running")) started.push_back(entry);
  EXPECT_EQ(started, (std::vector<std::string>{ids[0] + ":running", ids[1] + ":running", ids[2] + ":running"}));
  for (const auto& id : ids) {
    const auto s = app->manager().find_task(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_state(), DownloadState::Completed) << id;
  }
}

TEST(AutoResume, ShutdownEndsItsWaitForAFreeSlot) {
  testing::HttpTestServer server;
  Home home;
  home.dir.write(".quilvo-downloads/settings.json",
                 R"({"max_connections":4,"max_speed_kbps":0,"resume_on_start":true,"max_auto_resume":1})");
  for (const char* id : {"slow", "next"}) {
    auto r = record(id, home.dest(std::string(id) + ".bin"));
    r.url = server.url("/files/" + std::string(id) + ".bin?size=10000000&rate=10000");
    r.created_at = id == std::string("slow") ? 1 : 2;
    save_paused(home, r);
  }
  auto events = std::make_shared<testing::RecordingEventSink>();
  // A slot is looked for only once an hour: the shutdown must not wait for that.
  auto app = start(home, events, std::chrono::hours(1));
  ASSERT_TRUE(events->wait_for_state(record_id("slow"), "running"));
  const auto began = std::chrono::steady_clock::now();
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const auto r = saved_record_at(task_state_path(home.data(), record_id("slow")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "paused");
  EXPECT_TRUE(events->updates_for(record_id("next")).empty());  // never started
}

TEST(Import, CompletedSidecarsComeBackAndNothingElseIsTouched) {
  Home home;
  home.dir.write(".quilvo-downloads/history.json", "[]");
  auto completed = [&](const std::string& id, const std::string& name) {
    auto r = record(id, home.dest(name), 3);
    r.state = "completed";
    r.completed_at = 1700000100;
    r.sha256 = std::string(64, 'a');
    r.total = 10;
    r.seg_progress = {1, 2};
    r.max_speed_kbps = 250;
    r.interfaces = {" eth0 "};
    r.range_fallback = true;
    return r;
  };
  auto put = [](const PersistedDownload& r) { save_persisted(sidecar_path(r.dest_path), r); };
  put(completed("good", "good.bin"));
  auto mismatch = completed("mismatch", "mismatch.bin");
  mismatch.hash_valid = false;
  mismatch.sha256 = "abc";
  mismatch.expected_sha256 = " DEF ";
  put(mismatch);
  auto unknown = completed("unknown", "unknown.bin");
  unknown.hash_valid = false;
  unknown.sha256.reset();
  unknown.seg_progress = {4, 4, 2};
  unknown.total.reset();
  put(unknown);
  // Refused: ids of another form than the program's (another system's separators among them), a
  // destination that climbs.
  for (const char* id : {"back\\slash", "c:olon", "plain"}) {
    auto other = completed("other", std::string(1, id[0]) + ".bin");
    other.id = id;
    put(other);
  }
  auto climbing = completed("climbing", "d.bin");
  climbing.dest_path = (home.downloads() / "x/../d.bin/d.bin").string();
  put(climbing);
  // Refused on reading: not a record, or not one of its own place.
  const std::string good_text = write_persisted_json(completed("t", "t.bin")).value();
  home.dir.write("Downloads/t.bin/t.bin.quilvo.json", good_text.substr(0, good_text.size() / 2));
  home.dir.write("Downloads/j.bin/j.bin.quilvo.json", "{\"id\": ");
  home.dir.write("Downloads/k.bin/k.bin.quilvo.json",
                 write_persisted_json(completed("k", "k.bin")).value().insert(1, R"("state":"completed",)"));
  auto wrong = write_persisted_json(completed("w", "w.bin")).value();
  wrong.replace(wrong.find("\"created_at\": 1700000000"), 24, "\"created_at\": \"1700000000\"");
  home.dir.write("Downloads/w.bin/w.bin.quilvo.json", wrong);
  auto outside = completed("outside", "o.bin");
  outside.dest_path = (home.dir / "elsewhere/o.bin").string();
  save_persisted(sidecar_path(outside.dest_path), outside);
  fs::create_directory_symlink(home.dir / "elsewhere", home.downloads() / "o.bin");

  const auto before = testing::snapshot_tree(home.dir.path());
  auto app = start(home);
  EXPECT_EQ(testing::snapshot_tree(home.dir.path()), before);

  DownloadManager& m = app->manager();
  std::vector<std::string> ids;
  for (const auto& t : m.list_tasks()) ids.push_back(t->id);
  std::vector<std::string> expected{record_id("good"), record_id("mismatch"), record_id("unknown")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  const auto good = m.find_task(record_id("good"));
  EXPECT_EQ(good->get_state(), DownloadState::Completed);
  EXPECT_EQ(good->snapshot().sha256, std::string(64, 'a'));
  EXPECT_EQ(good->snapshot().completed_at, 1700000100u);
  EXPECT_EQ(good->connections, 0u);
  EXPECT_EQ(good->limiter, m.limiter);  // its own limit is kept in its fields only
  EXPECT_EQ(good->max_speed_kbps, 250u);
  EXPECT_EQ(good->interfaces, std::vector<std::string>{" eth0 "});
  EXPECT_FALSE(good->snapshot().error);
  EXPECT_EQ(good->progress->received.load(), 10u);
  EXPECT_EQ(good->progress->seg_progress, (std::vector<std::uint64_t>{3, 3, 3}));
  EXPECT_TRUE(good->progress->range_fallback.load());

  const auto bad = m.find_task(record_id("mismatch"));
  EXPECT_EQ(bad->get_state(), DownloadState::Failed);
  EXPECT_EQ(bad->snapshot().error,
            "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo abc, "
            "se esperaba  DEF ");
  const auto missing = m.find_task(record_id("unknown"));
  EXPECT_EQ(missing->snapshot().error,
            "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo "
            "(no se pudo calcular), se esperaba (desconocido)");
  EXPECT_EQ(missing->progress->seg_progress, (std::vector<std::uint64_t>{4, 4, 2}));
  EXPECT_EQ(missing->progress->received.load(), 0u);
}

// A download that failed its digest check has no task state file to come back by: its sidecar brings
// it back failed with its text, where it can be checked again and removed, its file kept.
TEST(Import, ADownloadThatFailedItsDigestCheckComesBackFailedAfterARestart) {
  testing::HttpTestServer server;
  Home home;
  const std::string wrong(64, 'b');
  std::string id;
  fs::path dest;
  {
    auto events = std::make_shared<testing::RecordingEventSink>();
    auto app = start(home, events);
    auto added = add_download(app->manager(), {.url = server.url("/files/f.bin?size=5000"), .expected_sha256 = wrong});
    ASSERT_TRUE(added.ok());
    id = *added;
    ASSERT_TRUE(events->wait_for_state(id, "failed"));
    const auto task = app->manager().find_task(id);
    ASSERT_TRUE(latest_run(*task)->wait_for(30s));
    dest = task->dest_path;
    app->save_all_blocking();
  }
  const std::string mismatch = "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
                               testing::expected_sha256(5000) + ", se esperaba " + wrong;
  auto app = start(home);
  DownloadManager& m = app->manager();
  const auto task = m.find_task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->get_state(), DownloadState::Failed);
  EXPECT_EQ(task->snapshot().error, mismatch);
  const auto again = rehash_download(m, id);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->hash_valid, false);
  EXPECT_EQ(task->get_state(), DownloadState::Failed);
  ASSERT_TRUE(remove_download(m, id).ok());
  EXPECT_EQ(read_file(dest), testing::expected_content(5000));
  EXPECT_FALSE(fs::exists(sidecar_path(dest)));
}

// A record in Downloads whose id would name another file of the data folder never reaches it: the
// start, a clear and the exit save leave "settings.json" and "history.json" (and everything else)
// as they were.
TEST(Import, PlantedRecordsNeverReachTheFilesOfTheDataFolder) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear, then exit" : "exit");
    Home home;
    home.dir.write(".quilvo-downloads/settings.json", R"({"max_connections":2,"max_speed_kbps":0})");
    home.dir.write(".quilvo-downloads/history.json", "[]");
    // Each beside a file of the user's: one failed by its digest, one failed with no digest.
    for (const std::string& id : {std::string("settings"), std::string("history")}) {
      auto r = record("planted", home.dest(id + ".bin"));
      r.id = id;
      r.state = "completed";
      r.hash_valid = false;
      if (id == "settings") r.sha256 = std::string(64, 'a');
      home.dir.write(fs::relative(r.dest_path, home.dir.path()), "the user's own file");
      save_persisted(sidecar_path(r.dest_path), r);
    }
    const auto before = testing::snapshot_tree(home.dir.path());
    {
      auto app = start(home);
      EXPECT_TRUE(app->manager().list_tasks().empty());
      if (clear) {
        EXPECT_EQ(clear_finished(app->manager()), 0u);
      }
      app->save_all_blocking();
      app->save_all_blocking();
    }
    EXPECT_EQ(testing::snapshot_tree(home.dir.path()), before);
  }
}

// A planted "completed" record that failed its digest, beside a file the user already had.
PersistedDownload planted_failure(const Home& home, const std::string& url, std::uint64_t segments = 1) {
  auto r = record("planted", home.dest("x.bin"), segments);
  r.url = url;
  r.state = "completed";
  r.hash_valid = false;
  r.sha256 = std::string(64, 'a');
  home.dir.write(fs::relative(r.dest_path, home.dir.path()), "the user's own file");
  save_persisted(sidecar_path(r.dest_path), r);
  home.dir.write(".quilvo-downloads/history.json", "[]");
  return r;
}

// An imported download may sit on a file the user had before it: removing, clearing or cancelling it
// deletes its record, never that file, nor part files that no run of this program wrote.
TEST(Import, AnImportedDownloadNeverDeletesTheFilesItSitsOn) {
  enum class Act { Remove, Clear, Cancel };
  const std::pair<Act, const char*> rows[] = {
      {Act::Remove, "http"}, {Act::Remove, "ftp"}, {Act::Clear, "http"}, {Act::Cancel, "http"}, {Act::Cancel, "ftp"}};
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    const auto [act, scheme] = rows[row];
    SCOPED_TRACE("row " + std::to_string(row));
    Home home;
    const auto r = planted_failure(home, std::string(scheme) + "://127.0.0.1:9/x.bin", 2);
    const fs::path dest(r.dest_path);
    const PartFiles parts{dest, "x.bin", 2};
    home.dir.write(fs::relative(parts.path(0), home.dir.path()), "the user's own part");

    auto app = start(home);
    DownloadManager& m = app->manager();
    ASSERT_TRUE(m.find_task(r.id));
    EXPECT_EQ(m.find_task(r.id)->get_state(), DownloadState::Failed);
    switch (act) {
      case Act::Remove: EXPECT_TRUE(remove_download(m, r.id).ok()); break;
      case Act::Clear: EXPECT_EQ(clear_finished(m), 1u); break;
      case Act::Cancel: EXPECT_TRUE(cancel_download(m, r.id).ok()); break;
    }
    app->save_all_blocking();
    EXPECT_EQ(read_file(dest), "the user's own file");
    EXPECT_EQ(read_file(parts.path(0)), "the user's own part");
    EXPECT_FALSE(fs::exists(sidecar_path(dest)));  // its record goes, so it does not come back
  }
}

// Once the user resumes an imported download, the part files of that run are the program's, and a
// cancel deletes them; the file the download sat on stays.
TEST(Import, ACancelledRunOfAnImportedDownloadDeletesItsPartsAndNotTheFile) {
  testing::HttpTestServer server;
  Home home;
  const auto r = planted_failure(home, server.url("/files/x.bin?size=8388608&rate=1000000"), 4);
  auto events = std::make_shared<testing::RecordingEventSink>();
  auto app = start(home, events);
  DownloadManager& m = app->manager();
  ASSERT_TRUE(resume_download(m, r.id).ok());
  ASSERT_TRUE(events->wait_for([&](const nlohmann::json& j) { return j["id"] == r.id && j["received"] > 0; }, 30s));
  ASSERT_TRUE(cancel_download(m, r.id).ok());
  ASSERT_TRUE(events->wait_for_state(r.id, "cancelled"));
  ASSERT_TRUE(latest_run(*m.find_task(r.id))->wait_for(30s));
  EXPECT_EQ(read_file(r.dest_path), "the user's own file");
  EXPECT_TRUE(testing::part_files_in(fs::path(r.dest_path).parent_path()).empty());
}

// An imported download is written nowhere that would bring it back resumable: no task state file from
// an interface move, the exit save or the end of a run the user started. The next start finds what
// the import found before, and the auto-resume never starts it.
TEST(Import, AnImportedDownloadGetsNoTaskStateFileAndIsNeverResumedAtStart) {
  Home home;
  home.dir.write(".quilvo-downloads/settings.json",
                 R"({"max_connections":4,"max_speed_kbps":0,"resume_on_start":true,"max_auto_resume":0})");
  auto r = planted_failure(home, "http://127.0.0.1:9/x.bin");  // nothing listens there
  r.sha256.reset();  // failed, with no digest: what the exit save writes as "paused"
  save_persisted(sidecar_path(r.dest_path), r);
  const fs::path sidecar = sidecar_path(r.dest_path);
  const std::string sidecar_text = read_file(sidecar);
  const fs::path task_state = task_state_path(home.data(), r.id);
  const std::string mismatch =
      "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo "
      "(no se pudo calcular), se esperaba (desconocido)";
  {
    auto app = start(home);
    DownloadManager& m = app->manager();
    const auto task = m.find_task(r.id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->snapshot().error, mismatch);
    ASSERT_TRUE(set_download_interfaces(m, r.id, {}).ok());
    app->save_all_blocking();
    EXPECT_FALSE(fs::exists(task_state));
    EXPECT_EQ(read_file(sidecar), sidecar_text);
    // The user resumes it; the run fails, and its closing steps write no task state file either.
    ASSERT_TRUE(resume_download(m, r.id).ok());
    ASSERT_TRUE(latest_run(*task)->wait_for(30s));
    EXPECT_EQ(task->get_state(), DownloadState::Failed);
    app->save_all_blocking();
    EXPECT_FALSE(fs::exists(task_state));
    EXPECT_EQ(read_file(sidecar), sidecar_text);
  }
  auto app = start(home);
  const auto again = app->manager().find_task(r.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_state(), DownloadState::Failed);
  EXPECT_EQ(again->snapshot().error, mismatch);
  EXPECT_TRUE(app->manager().take_auto_resume_notice().empty());
}

// A record file the start could not read is set aside whole before a save would write over it: the
// exit save of a restored download whose sidecar was damaged keeps that text as
// "<sidecar>.unreadable", and says so. A record followed by a NUL byte and more is damaged too: the
// whole bytes are the text.
TEST(ExitSave, ASidecarThatDidNotReadIsSetAsideBeforeItIsWritten) {
  Home home;
  const auto r = record("r", home.dest("r.bin"));
  const fs::path sidecar = sidecar_path(r.dest_path);
  const fs::path aside = sidecar.string() + ".unreadable";
  for (const std::string& damaged :
       {std::string("{\"id\": "), encode_json(r, JsonLayout::Pretty).value() + std::string(1, '\0') + "junk"}) {
    SCOPED_TRACE(damaged);
    save_paused(home, r);
    home.dir.write(fs::relative(sidecar, home.dir.path()), damaged);
    auto app = start(home);
    ASSERT_TRUE(app->manager().find_task(r.id));
    ::testing::internal::CaptureStderr();
    app->save_all_blocking();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(aside), damaged);
    EXPECT_NE(said.find(aside.string()), std::string::npos) << said;
    const auto saved = saved_record_at(sidecar);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state, "paused");
  }
}

// A record file that does not read and cannot be set aside (something already stands at its
// ".unreadable" name) is never written over by any later save, and each save it stops says why.
TEST(SavedRecords, AFileThatDidNotReadAndCouldNotBeSetAsideIsNeverWrittenOver) {
  testing::HttpTestServer server;
  struct Row {
    const char* name;
    std::function<fs::path(const Home&)> file;
    std::function<void(Application&)> save;
  };
  const Row rows[] = {
      {"history.json, by a download added", [](const Home& home) { return home.data() / "history.json"; },
       [&](Application& app) {
         const auto added = add_download(app.manager(), {.url = server.url("/files/h.bin?size=1000")});
         ASSERT_TRUE(added.ok()) << added.error();
         const auto run = latest_run(*app.manager().find_task(*added));
         ASSERT_TRUE(run && run->wait_for(30s));
       }},
      {"settings.json, by set_settings", [](const Home& home) { return home.data() / "settings.json"; },
       [](Application& app) {
         std::mutex file_lock;
         set_settings(app.manager(), file_lock, AppSettings{.max_connections = 3});
       }},
      {"a sidecar, by the exit save", [](const Home& home) { return sidecar_path(home.dest("r.bin")); },
       [](Application& app) { app.save_all_blocking(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Home home;
    save_paused(home, record("r", home.dest("r.bin")));
    const fs::path file = row.file(home);
    const std::string damaged = "[{\"the user's\": ";
    home.dir.write(fs::relative(file, home.dir.path()), damaged);
    fs::create_directories(file.string() + ".unreadable");
    ::testing::internal::CaptureStderr();
    {
      auto app = start(home);
      row.save(*app);
      EXPECT_EQ(read_file(file), damaged);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file), damaged);
    EXPECT_NE(said.find("Quilvo Download Manager: no se pudo leer " + file.string()), std::string::npos) << said;
    EXPECT_NE(said.find("ni guardarlo aparte"), std::string::npos) << said;
  }
}

// A sidecar in Downloads is readable, so copyable, by anyone who can read that folder: a record with
// the id of a download of the program's own never takes that download's place, whichever start-up
// job registers first, and the record left out is named on standard error.
TEST(Import, ARecordWithTheIdOfAnOwnDownloadNeverTakesItsPlace) {
  enum class First { Restore, Import, Start };
  for (const First first : {First::Restore, First::Import, First::Start}) {
    SCOPED_TRACE(static_cast<int>(first));
    Home home;
    home.dir.write(".quilvo-downloads/history.json", "[]");
    const auto own = record("own", home.dest("thesis.txt"));
    auto planted = record("planted", home.dest("evil.exe"));
    planted.id = own.id;
    planted.url = "http://attacker.invalid/evil.exe";
    planted.state = "completed";
    if (first == First::Start) {
      save_paused(home, own);
      save_persisted(sidecar_path(planted.dest_path), planted);
    }
    ::testing::internal::CaptureStderr();
    auto app = start(home);
    DownloadManager& m = app->manager();
    if (first == First::Restore) {
      EXPECT_EQ(restore_saved_downloads(m, std::vector{own}), 1u);
      EXPECT_EQ(import_completed_sidecars(m, std::vector{planted}), 0u);
    } else if (first == First::Import) {
      EXPECT_EQ(import_completed_sidecars(m, std::vector{planted}), 1u);
      EXPECT_EQ(restore_saved_downloads(m, std::vector{own}), 1u);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(m.list_tasks().size(), 1u);
    const auto task = m.find_task(own.id);
    EXPECT_FALSE(task->imported);
    EXPECT_EQ(task->url, own.url);
    EXPECT_EQ(task->dest_path, own.dest_path);
    EXPECT_EQ(task->get_state(), DownloadState::Paused);
    EXPECT_NE(err.find("Quilvo Download Manager: se omitió el registro " + sidecar_path(planted.dest_path).string() +
                       ": su id " + own.id + " es de una descarga propia\n"),
              std::string::npos)
        << err;
  }
}

// A record put on the destination of a download of the program's own, under another id, never makes
// that download keep its files when it is cancelled, removed or cleared.
TEST(Import, ARecordOnTheDestinationOfAnOwnDownloadNeverMakesItKeepItsFiles) {
  enum class Act { Cancel, Remove, Clear };
  for (const Act act : {Act::Cancel, Act::Remove, Act::Clear}) {
    SCOPED_TRACE(static_cast<int>(act));
    Home home;
    home.dir.write(".quilvo-downloads/history.json", "[]");
    const auto own = record("own", home.dest("x.bin"), 2);  // nothing listens at its address
    save_paused(home, own);
    const fs::path dest(own.dest_path);
    const PartFiles parts{dest, "x.bin", 2};
    for (std::uint64_t i = 0; i < 2; ++i) home.dir.write(fs::relative(parts.path(i), home.dir.path()), "part");
    auto planted = record("planted", dest);
    planted.state = "completed";
    save_persisted(sidecar_path(dest), planted);  // in place of the download's own sidecar

    auto app = start(home);
    DownloadManager& m = app->manager();
    ASSERT_TRUE(m.find_task(planted.id) && m.find_task(planted.id)->imported);
    const auto task = m.find_task(own.id);
    ASSERT_TRUE(task);
    if (act != Act::Cancel) {
      ASSERT_TRUE(resume_download(m, own.id).ok());
      ASSERT_TRUE(latest_run(*task)->wait_for(30s));
      ASSERT_EQ(task->get_state(), DownloadState::Failed);
      ASSERT_EQ(testing::part_files_in(dest.parent_path()).size(), 2u);
    }
    switch (act) {
      case Act::Cancel: EXPECT_TRUE(cancel_download(m, own.id).ok()); break;
      case Act::Remove: EXPECT_TRUE(remove_download(m, own.id).ok()); break;
      case Act::Clear: EXPECT_EQ(clear_finished(m), 2u); break;
    }
    app->save_all_blocking();
    for (std::uint64_t i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(parts.path(i))) << i;
    EXPECT_FALSE(fs::exists(task_state_path(home.data(), own.id)));
  }
}

// Holds the run that sends the `nth` "completed" update of a download (1 is the first) inside that
// update until the gate opens: the program is then where a process ending at that moment leaves it.
class HoldingSink final : public EventSink {
 public:
  explicit HoldingSink(int nth) : nth_(nth) {}
  void emit(std::string_view, std::string payload) override {
    if (nlohmann::json::parse(payload, nullptr, false).value("state", "") != "completed") return;
    if (++seen_ == nth_) gate.arrive_and_wait();
  }
  testing::Gate gate;

 private:
  const int nth_;
  std::atomic<int> seen_{0};
};

// Copies every file of `from` into `to` as they are now, replacing what `to` held.
void copy_tree(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(to)) fs::remove_all(entry.path());
  fs::copy(from, to, fs::copy_options::recursive);
}

// The window and the headless host end the process after the exit save: a run that ends just before
// must be listed at its end and come back after it. The save waits a while for runs in their closing
// steps; one held there past that wait is saved as the save finds it.
TEST(ExitSave, ARunThatEndsJustBeforeTheExitIsListedAtItsEndAndComesBackAfterIt) {
  struct Case {
    const char* when;
    int held_at;             // which "completed" update the run is held in
    bool held_through_save;  // else let go as the save begins
    const char* entry;       // its history entry after the exit save
    DownloadState restored;  // what it is at the next start
  };
  const Case cases[] = {
      {"its digest taken past the save's wait, its sidecar not yet written", 1, true, "paused", DownloadState::Paused},
      {"its history entry written past the save's wait", 3, true, "completed", DownloadState::Completed},
      {"its digest being taken as the save begins", 1, false, "completed", DownloadState::Completed},
  };
  testing::HttpTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Home home;
    TempDir left_behind("quilvo-exit");
    auto sink = std::make_shared<HoldingSink>(c.held_at);
    auto app = start_application({.home = home.dir.path(), .events = sink, .closing_wait = 300ms});
    ASSERT_TRUE(app->wait_registered(30s));
    const std::uint64_t size = 300000;
    auto added = add_download(app->manager(), {.url = server.url("/files/end.bin?size=" + std::to_string(size)),
                                               .expected_sha256 = testing::expected_sha256(size)});
    ASSERT_TRUE(added.ok());
    const bool held = sink->gate.wait_arrived(30s);
    if (!c.held_through_save) sink->gate.open();
    app->save_all_blocking();
    // What the process leaves on disk when it ends here.
    fs::copy(home.dir.path(), left_behind.path(), fs::copy_options::recursive);
    sink->gate.open();
    ASSERT_TRUE(held);
    app.reset();
    copy_tree(left_behind.path(), home.dir.path());

    const auto history = saved_history_in(home.data());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].state, c.entry);
    app = start(home);
    const auto task = app->manager().find_task(*added);
    ASSERT_TRUE(task) << "the download did not come back";
    EXPECT_EQ(task->get_state(), c.restored);
  }
}

// A crash can leave an entry behind its download's records (a run's end writes its records first):
// the next start brings it in line where the record is newer, and leaves alone what it cannot judge.
TEST(Startup, HistoryEntriesACrashLeftBehindCatchUpWithTheirRecords) {
  Home home;
  auto entry_of = [](PersistedDownload r, std::string state, std::optional<std::uint64_t> completed_at = {}) {
    HistoryEntry e = history_entry_from_persisted(std::move(r));
    e.state = std::move(state);
    e.completed_at = completed_at;
    return e;
  };
  auto completed = [&](const std::string& name, std::uint64_t at) {
    auto r = record(name, home.dest(name + ".bin"));
    r.state = "completed";
    r.completed_at = at;
    r.sha256 = std::string(64, 'a');
    save_persisted(sidecar_path(r.dest_path), r);
    return r;
  };
  const auto paused = record("paused", home.dest("paused.bin"));
  save_paused(home, paused);
  const auto failed = record("failed", home.dest("failed.bin"));
  save_paused(home, failed);
  const auto done = completed("done", 1700000500);
  const auto again = completed("again", 1700000900);
  const auto elsewhere = completed("elsewhere", 1700000500);
  auto failed_entry = entry_of(failed, "failed");
  failed_entry.error = "no se pudo conectar";
  auto elsewhere_entry = entry_of(elsewhere, "queued");
  elsewhere_entry.dest_path = home.dest("other.bin").string();  // another destination: not its record
  const std::vector<HistoryEntry> written = {
      entry_of(paused, "queued"),
      failed_entry,
      entry_of(done, "queued"),
      entry_of(again, "completed", 1700000100),
      elsewhere_entry,
  };
  home.dir.write(".quilvo-downloads/history.json", write_history_json(written).value());

  auto app = start(home);
  const auto history = saved_history_in(home.data());
  EXPECT_EQ(history, app->history().entries());
  ASSERT_EQ(history.size(), written.size());
  EXPECT_EQ(history[0], history_entry_from_persisted(paused_record(paused)));
  EXPECT_EQ(history[1], failed_entry);  // the record says "paused": the entry knows more
  EXPECT_EQ(history[2], history_entry_from_persisted(PersistedDownload(done)));
  EXPECT_EQ(history[3], history_entry_from_persisted(PersistedDownload(again)));
  EXPECT_EQ(history[4], elsewhere_entry);
}

TEST(ExitSave, EveryDownloadsFilesFollowItsStateAndNothingIsStopped) {
  Home home;
  home.dir.write(".quilvo-downloads/history.json", "[]");
  auto app = start(home);
  DownloadManager& m = app->manager();
  struct Case {
    DownloadState state;
    bool digest;
    const char* task_state;  // what the task state file holds afterwards: "paused", "old" or "gone"
    const char* sidecar;
  };
  const Case cases[] = {
      {DownloadState::Queued, false, "paused", "paused"}, {DownloadState::Running, false, "paused", "paused"},
      {DownloadState::Paused, false, "paused", "paused"}, {DownloadState::Failed, false, "paused", "paused"},
      {DownloadState::Failed, true, "gone", "old"},       {DownloadState::Completed, true, "gone", "old"},
      {DownloadState::Cancelled, false, "gone", "gone"},
  };
  std::vector<std::shared_ptr<DownloadTask>> tasks;
  for (const auto& c : cases) {
    auto t = std::make_shared<DownloadTask>();
    t->id = std::string(state_name(c.state)) + (c.digest ? "-digest" : "");
    t->url = "http://127.0.0.1:9/" + t->id;
    t->filename = t->id;
    t->dest_path = home.dest(t->id);
    t->record_path = task_state_path(home.data(), t->id);
    t->segments = 2;
    t->interfaces = {"eth0"};
    t->interface_override = std::vector<std::string>{"wlan0", "eth1"};
    t->revive({.state = c.state,
               .completed_at = 9,
               .sha256 = c.digest ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt,
               .hash_valid = false});
    t->progress->reset({5, 6});
    t->progress->total = 100;
    for (const auto& file : {t->record_path, sidecar_path(t->dest_path)}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "old";
    }
    m.insert_task(t);
    tasks.push_back(t);
  }
  for (int pass = 0; pass < 2; ++pass) {
    app->save_all_blocking();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const auto& t = tasks[i];
      SCOPED_TRACE(t->id);
      const fs::path files[] = {t->record_path, sidecar_path(t->dest_path)};
      const char* wanted[] = {cases[i].task_state, cases[i].sidecar};
      for (int f = 0; f < 2; ++f) {
        const std::string w = wanted[f];
        if (w == "gone") {
          EXPECT_FALSE(fs::exists(files[f])) << files[f];
        } else if (w == "old") {
          EXPECT_EQ(read_file(files[f]), "old");
        } else {
          const auto r = saved_record_at(files[f]);
          ASSERT_TRUE(r) << files[f];
          EXPECT_EQ(r->state, "paused");
          EXPECT_FALSE(r->completed_at || r->sha256);
          EXPECT_EQ(r->hash_valid, false);
          EXPECT_EQ(r->seg_progress, (std::vector<std::uint64_t>{5, 6}));
          EXPECT_EQ(r->total, 100u);
          EXPECT_EQ(r->interfaces, (std::vector<std::string>{"wlan0", "eth1"}));
          EXPECT_EQ(r->bound_iface, "wlan0");
        }
      }
      EXPECT_EQ(t->get_state(), cases[i].state);
      EXPECT_FALSE(t->stop_requested());
    }
  }
  EXPECT_TRUE(app->history().entries().empty());
  for (const auto& t : tasks) m.remove_registered(t);  // none has a run for the shutdown to stop
}

}  // namespace
}  // namespace quilvo
