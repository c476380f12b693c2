// The commands that control one download (pause, resume, cancel, moving it to other interfaces) and
// take finished ones away, on real records, real part files and the local HTTP test server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "commands/download_commands.h"
#include "commands/part_merge.h"
#include "downloader/add_download.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "downloader/part_files.h"
#include "persistence/file_persistence.h"
#include "persistence/task_records.h"
#include "support/all.h"
#include "support/recording_sink.h"
#include "support/saved_records.h"
#include "support/thread_gate.h"

namespace quilvo {
namespace {

using testing::download_files;
using testing::Gate;
using testing::HttpTestServer;
using testing::read_file;
using testing::RecordingEventSink;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The real record files, with the first task state save made in one chosen state held at a gate:
// a run can be caught in its closing steps.
class HeldPersistence final : public TaskPersistence {
 public:
  explicit HeldPersistence(const fs::path& data_dir) : files_(data_dir, {}) {}
  void save_task_state(DownloadTask& task) override {
    if (take_hold(task)) gate.arrive_and_wait();
    files_.save_task_state(task);
  }
  void save_sidecar(DownloadTask& task) override { files_.save_sidecar(task); }
  void append_history(DownloadManager& manager, DownloadTask& task) override { files_.append_history(manager, task); }
  void remove_records(const DownloadTask& task, const DeletableFiles& may) override {
    files_.remove_records(task, may);
  }
  HistoryList& history() { return files_.history(); }
  void hold_save_in(DownloadState state) {
    std::lock_guard lk(mu_);
    hold_ = state;
  }
  Gate gate;

 private:
  bool take_hold(const DownloadTask& task) {
    std::lock_guard lk(mu_);
    if (!hold_ || task.get_state() != *hold_) return false;
    hold_.reset();
    return true;
  }
  FilePersistence files_;
  std::mutex mu_;
  std::optional<DownloadState> hold_;
};

// Records every event; the first "running" event of a run can be held at a gate, which keeps that
// run from reaching its transfer (and so from ever looking at its token) until the gate opens.
class HeldSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    const bool hold = nlohmann::json::parse(payload).value("state", "") == "running" && hold_running_.exchange(false);
    recorded.emit(name, std::move(payload));
    if (hold) gate.arrive_and_wait();
  }
  std::atomic<bool> hold_running_{false};
  RecordingEventSink recorded;
  Gate gate;
};

class Commands : public ::testing::Test {
 protected:
  explicit Commands(std::chrono::milliseconds cancel_wait = 100ms) {
    ManagerOptions o;
    o.download_dir = home_ / "Downloads";
    o.data_dir = home_ / ".quilvo-downloads";
    o.events = sink_;
    o.persistence = files_;
    o.list_interfaces = [] {
      return std::vector<NetInterface>{{"eth-a", {"127.0.0.1"}, std::nullopt},
                                       {"eth-b", {"127.0.0.1"}, std::nullopt},
                                       {"wlan0", {"127.0.0.1"}, std::nullopt}};
    };
    o.cancel_wait = cancel_wait;
    manager_ = std::make_unique<DownloadManager>(std::move(o));
  }
  ~Commands() override {
    sink_->gate.open();
    files_->gate.open();
    manager_.reset();
  }

  DownloadManager& manager() { return *manager_; }
  RecordingEventSink& events() { return sink_->recorded; }

  // A registered download in `state` with its records on disk, as one brought back at start is; no
  // run has touched it. Its folder is made, and it is registered with its name reserved as the restore
  // registers one; with `beside`, it has that download's file name and destination.
  std::shared_ptr<DownloadTask> stopped_task(DownloadState state, const std::string& url = "http://127.0.0.1:9/f.bin",
                                             std::uint64_t segments = 1, std::vector<std::string> interfaces = {},
                                             const DownloadTask* beside = nullptr) {
    auto task = std::make_shared<DownloadTask>();
    task->id = new_uuid_v4();
    task->url = url;
    task->filename = beside ? beside->filename : "f-" + task->id.substr(0, 8) + ".bin";
    task->dest_path = beside ? beside->dest_path : manager_->download_dir / task->filename / task->filename;
    task->segments = segments;
    task->interfaces = std::move(interfaces);
    task->record_path = manager_->data_dir / (task->id + ".json");
    task->app = AppHandle{manager_.get()};
    task->client = *client_for_current_proxy(*manager_);
    task->limiter = manager_->limiter;
    task->revive({.state = state});
    fs::create_directories(task->dest_path.parent_path());
    manager_->register_tasks({task});
    // Paused and queued ones have both records; the others a sidecar at most.
    files_->save_task_state(*task);
    quilvo::save_sidecar(download_files(manager_->data_dir, task->id, task->dest_path), PersistedDownload{});
    return task;
  }

  std::string add(const std::string& url, std::uint64_t segments = 1) {
    NewDownloadMeta m;
    m.url = url;
    m.segments = segments;
    auto id = add_download(*manager_, m);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
  }

  bool run_ended(const DownloadTask& task, std::chrono::milliseconds timeout = 30s) {
    auto run = latest_run(task);
    return !run || run->wait_for(timeout);
  }

  // Waits for the download's run to end in `state` (its last event sent, its closing steps done).
  void wait_end(const std::string& id, const std::string& state) {
    ASSERT_TRUE(events().wait_for_state(id, state, 30s)) << "never " << state;
    ASSERT_TRUE(run_ended(*manager_->find_task(id)));
  }

  std::size_t events_for(const std::string& id) { return events().updates_for(id).size(); }

  TempDir home_{"quilvo-commands"};
  std::shared_ptr<HeldSink> sink_ = std::make_shared<HeldSink>();
  std::shared_ptr<HeldPersistence> files_ = std::make_shared<HeldPersistence>(home_ / ".quilvo-downloads");
  std::unique_ptr<DownloadManager> manager_;
};

bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string answer(const Result<Unit>& r) { return r.ok() ? "null" : r.error(); }

// Every command on a download that no run is touching, in each state it can be in then.
TEST_F(Commands, EachCommandAnswersByTheStateItFinds) {
  enum class Cmd { Pause, Cancel, Interfaces, Remove };
  struct Row {
    Cmd cmd;
    DownloadState state;
    std::string answer;
    DownloadState after;
    std::size_t events;  // sent by the command itself
  };
  using S = DownloadState;
  const std::string not_pausable = "la descarga no se puede pausar en este estado";
  const std::string completed = "la descarga ya está completada";
  const std::string not_stopped = "solo se pueden cambiar las interfaces con la descarga pausada o en error";
  const std::string active = "no se puede eliminar una descarga activa";
  const std::vector<Row> rows = {
      {Cmd::Pause, S::Queued, "null", S::Queued, 0},
      {Cmd::Pause, S::Paused, "null", S::Paused, 0},
      {Cmd::Pause, S::Completed, not_pausable, S::Completed, 0},
      {Cmd::Pause, S::Failed, not_pausable, S::Failed, 0},
      {Cmd::Pause, S::Cancelled, not_pausable, S::Cancelled, 0},
      {Cmd::Cancel, S::Queued, "null", S::Cancelled, 1},
      {Cmd::Cancel, S::Paused, "null", S::Cancelled, 1},
      {Cmd::Cancel, S::Failed, "null", S::Cancelled, 1},
      {Cmd::Cancel, S::Completed, completed, S::Completed, 0},
      {Cmd::Cancel, S::Cancelled, "null", S::Cancelled, 0},
      {Cmd::Interfaces, S::Queued, not_stopped, S::Queued, 0},
      {Cmd::Interfaces, S::Paused, "null", S::Paused, 1},
      {Cmd::Interfaces, S::Failed, "null", S::Failed, 1},
      {Cmd::Interfaces, S::Completed, not_stopped, S::Completed, 0},
      {Cmd::Interfaces, S::Cancelled, not_stopped, S::Cancelled, 0},
      {Cmd::Remove, S::Queued, active, S::Queued, 0},
      {Cmd::Remove, S::Paused, active, S::Paused, 0},
  };
  for (const auto& row : rows) {
    auto task = stopped_task(row.state);
    Result<Unit> r = Unit{};
    switch (row.cmd) {
      case Cmd::Pause: r = pause_download(manager(), task->id); break;
      case Cmd::Cancel: r = cancel_download(manager(), task->id); break;
      case Cmd::Interfaces: r = set_download_interfaces(manager(), task->id, {"wlan0"}); break;
      case Cmd::Remove: r = remove_download(manager(), task->id); break;
    }
    const std::string where = std::string(state_name(row.state)) + " row " + std::to_string(&row - rows.data());
    EXPECT_EQ(answer(r), row.answer) << where;
    EXPECT_EQ(task->get_state(), row.after) << where;
    EXPECT_EQ(events_for(task->id), row.events) << where;
    EXPECT_TRUE(manager().find_task(task->id)) << where;
  }
  // Any of them with an id no download has.
  for (const std::string id : {"", "no-such-id"}) {
    EXPECT_EQ(answer(pause_download(manager(), id)), "descarga no encontrada");
    EXPECT_EQ(answer(resume_download(manager(), id)), "descarga no encontrada");
    EXPECT_EQ(answer(cancel_download(manager(), id)), "descarga no encontrada");
    EXPECT_EQ(answer(set_download_interfaces(manager(), id, {})), "descarga no encontrada");
    EXPECT_EQ(answer(remove_download(manager(), id)), "descarga no encontrada");
  }
  EXPECT_EQ(answer(resume_download(manager(), stopped_task(DownloadState::Completed)->id)), completed);
  // A queued download's recorded pause stays for its run to find.
  auto queued = stopped_task(DownloadState::Queued);
  ASSERT_TRUE(pause_download(manager(), queued->id).ok());
  EXPECT_EQ(queued->stop_reason(), StopReason::Pause);
}

TEST_F(Commands, CancelOfAStoppedDownloadCleansUpAtOnce) {
  struct Row {
    DownloadState state;
    std::string url;
    bool destination_stays;
  };
  const std::vector<Row> rows = {
      {DownloadState::Paused, "http://127.0.0.1:9/f.bin", true},
      {DownloadState::Failed, "https://127.0.0.1:9/f.bin", true},
      {DownloadState::Queued, "http://127.0.0.1:9/f.bin", true},
      {DownloadState::Paused, "ftp://127.0.0.1:9/f.bin", false},
      {DownloadState::Failed, "FTPS://127.0.0.1:9/f.bin", false},
  };
  for (const auto& row : rows) {
    auto task = stopped_task(row.state, row.url, 3);
    TempDir unused;
    const PartFiles parts{task->dest_path, task->filename, 3};
    for (std::uint64_t i = 0; i < 3; ++i) unused.write(parts.path(i), "part");
    fs::copy_file(parts.path(0), task->dest_path);
    ASSERT_TRUE(on_disk(task->record_path));

    ASSERT_TRUE(cancel_download(manager(), task->id).ok()) << row.url;
    EXPECT_EQ(task->get_state(), DownloadState::Cancelled);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(on_disk(parts.path(i))) << row.url;
    EXPECT_EQ(on_disk(task->dest_path), row.destination_stays) << row.url;
    EXPECT_FALSE(on_disk(task->record_path)) << row.url;
    EXPECT_FALSE(on_disk(sidecar_path(task->dest_path))) << row.url;
    const auto updates = events().updates_for(task->id);
    ASSERT_EQ(updates.size(), 1u) << row.url;
    EXPECT_EQ(updates[0]["state"], "cancelled");
    // A second cancel finds it cancelled and changes nothing.
    ASSERT_TRUE(cancel_download(manager(), task->id).ok());
    EXPECT_EQ(events_for(task->id), 1u);
  }
}

// Waits long enough (4 s) that a run on a loaded machine, under a sanitizer, still stops within it;
// the other tests wait 100 ms to play a run that does not react.
class CommandsWithAPatientCancel : public Commands {
 protected:
  CommandsWithAPatientCancel() : Commands(4s) {}
};

TEST_F(CommandsWithAPatientCancel, ARunningDownloadAnswersEachCommandAndEndsCancelled) {
  HttpTestServer server;
  const std::string id = add(server.url("/r.bin?size=20000000&rate=200000"), 4);
  ASSERT_TRUE(events().wait_for([&](const nlohmann::json& j) { return j["id"] == id && j["received"] > 0; }, 30s));
  auto task = manager().find_task(id);
  const auto run = latest_run(*task);
  EXPECT_EQ(answer(set_download_interfaces(manager(), id, {"wlan0"})),
            "solo se pueden cambiar las interfaces con la descarga pausada o en error");
  EXPECT_EQ(answer(remove_download(manager(), id)), "no se puede eliminar una descarga activa");
  EXPECT_EQ(answer(resume_download(manager(), id)), "null");
  EXPECT_EQ(latest_run(*task), run) << "a resume of a running download started a second run";

  // The run stops within the wait: the command sends nothing of its own and the run cleans up.
  ASSERT_TRUE(cancel_download(manager(), id).ok());
  wait_end(id, "cancelled");
  EXPECT_EQ(task->get_state(), DownloadState::Cancelled);
  EXPECT_TRUE(testing::part_files_in(task->dest_path.parent_path()).empty());
  EXPECT_FALSE(on_disk(task->record_path));
  std::size_t cancelled = 0;
  for (const auto& u : events().updates_for(id)) cancelled += u["state"] == "cancelled";
  EXPECT_EQ(cancelled, 1u);
}

// A cancel that deletes a multi-part download's files takes its own folder too, once nothing is left
// in it: never a folder holding a file of someone else's, never the folder chosen for it. A run of
// the cancelled download later makes its folder again.
TEST_F(CommandsWithAPatientCancel, ACancelTakesTheDownloadsEmptiedFolder) {
  HttpTestServer server;
  struct Row {
    bool paused_first;
    bool foreign_file;
  };
  const fs::path chosen = manager().download_dir / "elegida";
  for (const Row row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
    const std::string where =
        std::string(row.paused_first ? "paused" : "running") + (row.foreign_file ? ", a foreign file" : "");
    const std::string name = "c" + std::to_string(row.paused_first) + std::to_string(row.foreign_file) + ".bin";
    NewDownloadMeta m;
    m.url = server.url("/" + name + "?size=20000000&rate=300000");
    m.segments = 4;
    m.dest_dir = "elegida";
    const auto added = add_download(manager(), m);
    ASSERT_TRUE(added.ok()) << added.error();
    const std::string id = *added;
    ASSERT_TRUE(events().wait_for([&](const nlohmann::json& j) { return j["id"] == id && j["received"] > 0; }, 30s));
    const fs::path folder = manager().find_task(id)->dest_path.parent_path();
    ASSERT_EQ(folder, chosen / name);
    if (row.paused_first) {
      ASSERT_TRUE(pause_download(manager(), id).ok());
      wait_end(id, "paused");
      ASSERT_FALSE(testing::part_files_in(folder).empty()) << where;
    }
    TempDir unused;
    if (row.foreign_file) unused.write(folder / "notas.txt", "mine");

    ASSERT_TRUE(cancel_download(manager(), id).ok()) << where;
    wait_end(id, "cancelled");
    if (row.foreign_file) {
      EXPECT_EQ(testing::snapshot_tree(folder).size(), 1u) << where;
      EXPECT_EQ(read_file(folder / "notas.txt"), "mine") << where;
    } else {
      EXPECT_FALSE(on_disk(folder)) << where;
    }
    EXPECT_TRUE(fs::is_directory(chosen)) << where;
  }

  // Resumed after all, the download gets its folder back.
  auto task = stopped_task(DownloadState::Paused, server.url("/back.bin?size=100000"), 3);
  ASSERT_TRUE(cancel_download(manager(), task->id).ok());
  ASSERT_FALSE(on_disk(task->dest_path.parent_path()));
  ASSERT_TRUE(resume_download(manager(), task->id).ok());
  wait_end(task->id, "completed");
  EXPECT_EQ(read_file(task->dest_path), testing::expected_content(100000));
}

TEST_F(Commands, ARunThatDoesNotReactIsCleanedUpBesideAndNeverUndoesTheCancel) {
  HttpTestServer server;
  sink_->hold_running_ = true;
  const std::string id = add(server.url("/h.bin?size=3000000"), 1);
  ASSERT_TRUE(sink_->gate.wait_arrived(30s));
  auto task = manager().find_task(id);

  // The run is held before its transfer: every look finds it running, so the command cleans up.
  ASSERT_TRUE(cancel_download(manager(), id).ok());
  EXPECT_EQ(task->get_state(), DownloadState::Cancelled);
  EXPECT_FALSE(on_disk(task->record_path));
  EXPECT_EQ(events().updates_for(id).back()["state"], "cancelled");
  // A pause that replaced the reason before the run took it must not bring "paused" back.
  task->ask_to_stop(StopReason::Pause);
  sink_->gate.open();
  ASSERT_TRUE(run_ended(*task));
  EXPECT_EQ(task->get_state(), DownloadState::Cancelled);
  for (const auto& u : events().updates_for(id)) EXPECT_NE(u["state"], "paused");
  EXPECT_FALSE(on_disk(task->record_path));
  EXPECT_FALSE(on_disk(sidecar_path(task->dest_path)));
}

TEST_F(Commands, ACancelRightAfterAResumeLeavesNoRunBehind) {
  HttpTestServer server;
  const std::string id = add(server.url("/p.bin?size=20000000&rate=300000"), 4);
  ASSERT_TRUE(events().wait_for([&](const nlohmann::json& j) { return j["id"] == id && j["received"] > 0; }, 30s));
  auto task = manager().find_task(id);
  // The pausing run is held in its closing steps, so the resumed run waits to start.
  files_->hold_save_in(DownloadState::Paused);
  ASSERT_TRUE(pause_download(manager(), id).ok());
  ASSERT_TRUE(files_->gate.wait_arrived(30s));
  ASSERT_TRUE(resume_download(manager(), id).ok());
  const auto resumed = latest_run(*task);

  auto cancel = std::async(std::launch::async, [&] { return cancel_download(manager(), id); });
  // Let the held run go only once the cancel holds the download's operations.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (task->try_hold_operations()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cancel never took the download";
    std::this_thread::yield();
  }
  files_->gate.open();
  ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(cancel.get().ok());
  ASSERT_TRUE(resumed->wait_for(30s));

  EXPECT_EQ(task->get_state(), DownloadState::Cancelled);
  EXPECT_TRUE(testing::part_files_in(task->dest_path.parent_path()).empty());
  EXPECT_FALSE(on_disk(task->record_path));
  EXPECT_EQ(events().updates_for(id).back()["state"], "cancelled");
}

// A resume answered ok right after a pause must win, even while the paused run is still winding
// down; a cancel after both stays final.
TEST_F(Commands, TheLastCommandOfAPauseAndResumeWins) {
  HttpTestServer server;
  constexpr int kDownloads = 4;
  constexpr int kPairs = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kDownloads; ++i)
    ids.push_back(add(server.url("/pr" + std::to_string(i) + ".bin?size=3000000&rate=1500000"), 2));
  auto running = [&](const std::string& id) {
    return events().wait_for([&](const nlohmann::json& j) { return j["id"] == id && j["received"] > 0; }, 30s);
  };
  for (const auto& id : ids) ASSERT_TRUE(running(id));
  for (int pair = 0; pair < kPairs; ++pair) {
    for (const auto& id : ids) {
      // A download that completed in between refuses the pause; nothing is left to resume then.
      if (!pause_download(manager(), id).ok()) continue;
      ASSERT_EQ(answer(resume_download(manager(), id)), "null");
    }
  }
  for (const auto& id : ids) wait_end(id, "completed");
  for (int i = 0; i < kDownloads; ++i)
    EXPECT_EQ(read_file(manager().find_task(ids[i])->dest_path), testing::expected_content(3000000)) << i;

  const std::string last = add(server.url("/prc.bin?size=20000000&rate=300000"), 2);
  ASSERT_TRUE(running(last));
  auto task = manager().find_task(last);
  ASSERT_TRUE(pause_download(manager(), last).ok());
  ASSERT_TRUE(resume_download(manager(), last).ok());
  ASSERT_TRUE(cancel_download(manager(), last).ok());
  ASSERT_TRUE(run_ended(*task));
  EXPECT_EQ(task->get_state(), DownloadState::Cancelled);
  EXPECT_EQ(events().updates_for(last).back()["state"], "cancelled");
  EXPECT_TRUE(testing::part_files_in(task->dest_path.parent_path()).empty());
  EXPECT_FALSE(on_disk(task->record_path));
}

TEST_F(Commands, RemovalWaitsForTheFinishingRunAndFreesTheName) {
  HttpTestServer server;
  const std::string url = server.url("/gone.bin?status=500");
  files_->hold_save_in(DownloadState::Failed);
  const std::string id = add(url);
  ASSERT_TRUE(files_->gate.wait_arrived(30s));
  auto task = manager().find_task(id);
  ASSERT_EQ(task->get_state(), DownloadState::Failed);

  auto removal = std::async(std::launch::async, [&] { return remove_download(manager(), id); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (manager().find_task(id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the removal never took the download out";
    std::this_thread::yield();
  }
  // The removal must not answer while the run that failed the download has its records to write.
  EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout) << "the removal did not wait for the run";
  files_->gate.open();  // the run now writes its "paused" record, which the removal must not leave
  ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(removal.get().ok());
  EXPECT_FALSE(on_disk(task->record_path));
  EXPECT_FALSE(on_disk(sidecar_path(task->dest_path)));
  EXPECT_FALSE(on_disk(task->dest_path.parent_path())) << "the emptied folder stays";
  EXPECT_EQ(answer(remove_download(manager(), id)), "descarga no encontrada");

  // The same request gets the same name and folder again.
  const std::string again = add(url);
  EXPECT_EQ(manager().find_task(again)->dest_path, task->dest_path);
}

TEST_F(Commands, RemovalDeletesExactlyTheFilesOfItsState) {
  struct Row {
    DownloadState state;
    bool keeps_file;
  };
  for (const Row row :
       {Row{DownloadState::Completed, true}, Row{DownloadState::Failed, false}, Row{DownloadState::Cancelled, false}}) {
    auto task = stopped_task(row.state, "http://127.0.0.1:9/f.bin", 8);
    const PartFiles parts{task->dest_path, task->filename, 8};
    TempDir unused;
    for (std::uint64_t i : {0, 2, 5}) unused.write(parts.path(i), "x");
    unused.write(task->dest_path, "file");
    unused.write(task->record_path, "{}");
    const auto sibling = manager().download_dir / "other.bin";
    unused.write(sibling, "not ours");

    ASSERT_TRUE(remove_download(manager(), task->id).ok());
    const std::string where(state_name(row.state));
    EXPECT_FALSE(manager().find_task(task->id)) << where;
    EXPECT_FALSE(on_disk(task->record_path)) << where;
    EXPECT_FALSE(on_disk(sidecar_path(task->dest_path))) << where;
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_FALSE(on_disk(parts.path(i))) << where << " part " << i;
    EXPECT_EQ(on_disk(task->dest_path), row.keeps_file) << where;
    EXPECT_EQ(on_disk(task->dest_path.parent_path()), row.keeps_file) << where;
    EXPECT_TRUE(on_disk(sibling)) << where;
    EXPECT_EQ(events_for(task->id), 0u) << where;
  }
}

// Two registered downloads of one destination (an older naming fault made such pairs): removing,
// clearing or cancelling one deletes nothing of that destination, whose files are the other's too.
TEST_F(Commands, NothingOfADestinationAnotherDownloadHasIsDeleted) {
  enum class Act { Remove, Clear, Cancel };
  // The clear first: it would also take the finished download the other rows leave registered.
  for (const Act act : {Act::Clear, Act::Remove, Act::Cancel}) {
    const std::string where = "act " + std::to_string(static_cast<int>(act));
    auto finished = stopped_task(DownloadState::Completed, "ftp://127.0.0.1:9/f.bin", 2);
    auto second = stopped_task(DownloadState::Failed, "ftp://127.0.0.1:9/f.bin", 2, {}, finished.get());
    TempDir unused;
    unused.write(finished->dest_path, "finished");
    const PartFiles parts{finished->dest_path, finished->filename, 2};
    unused.write(parts.path(1), "part");
    switch (act) {
      case Act::Remove: EXPECT_TRUE(remove_download(manager(), second->id).ok()) << where; break;
      case Act::Clear: EXPECT_EQ(clear_finished(manager()), 2u) << where; break;
      case Act::Cancel:
        EXPECT_TRUE(cancel_download(manager(), second->id).ok()) << where;
        save_all_blocking(manager(), files_->history());  // a cancelled download's exit save deletes its records
        break;
    }
    EXPECT_EQ(read_file(finished->dest_path), "finished") << where;
    EXPECT_TRUE(on_disk(parts.path(1))) << where;
    EXPECT_TRUE(on_disk(sidecar_path(finished->dest_path))) << where;
    EXPECT_FALSE(on_disk(second->record_path)) << where;  // its own record goes
  }
}

TEST_F(Commands, ClearFinishedTakesOnlyTheFinished) {
  EXPECT_EQ(clear_finished(manager()), 0u);
  std::vector<std::shared_ptr<DownloadTask>> finished, active;
  for (auto s : {DownloadState::Completed, DownloadState::Failed, DownloadState::Cancelled})
    finished.push_back(stopped_task(s));
  for (auto s : {DownloadState::Queued, DownloadState::Paused}) active.push_back(stopped_task(s));
  EXPECT_EQ(clear_finished(manager()), 3u);
  for (const auto& t : finished) EXPECT_FALSE(manager().find_task(t->id));
  for (const auto& t : active) {
    EXPECT_TRUE(manager().find_task(t->id));
    EXPECT_TRUE(on_disk(t->record_path));
  }
  EXPECT_EQ(clear_finished(manager()), 0u);
  EXPECT_TRUE(events().updates().empty());
}

TEST_F(Commands, ResumeStartsARunFromEveryStoppedState) {
  HttpTestServer server;
  for (auto s : {DownloadState::Queued, DownloadState::Paused, DownloadState::Failed, DownloadState::Cancelled}) {
    auto task = stopped_task(s, server.url("/ok.bin?size=100000"));
    ASSERT_TRUE(resume_download(manager(), task->id).ok());
    wait_end(task->id, "completed");
    EXPECT_EQ(read_file(task->dest_path), testing::expected_content(100000)) << state_name(s);
  }
}

// The stored list after a change, from the names requested.
TEST_F(Commands, InterfaceNamesAreCleanedAndCheckedAgainstTheSystem) {
  struct Row {
    std::vector<std::string> requested;
    std::optional<std::string> global;
    std::string answer;
    std::vector<std::string> stored;
  };
  const std::vector<Row> rows = {
      {{" eth-a ", "eth-a", "", "   "}, std::nullopt, "null", {"eth-a"}},
      {{"eth-b", "eth-a", "eth-b"}, std::nullopt, "null", {"eth-b", "eth-a"}},
      {{"ETH-A"}, std::nullopt, "ninguna de las interfaces solicitadas existe en el sistema", {}},
      {{"nope", "wlan0", "eth-x"}, std::nullopt, "null", {"wlan0"}},
      {{"  "}, std::string(" eth-z "), "null", {"eth-z"}},
      {{}, std::nullopt, "null", {}},
  };
  for (const auto& row : rows) {
    AppSettings settings = manager().settings();
    settings.interface = row.global;
    manager().set_settings(settings);
    auto task = stopped_task(DownloadState::Paused);
    EXPECT_EQ(answer(set_download_interfaces(manager(), task->id, row.requested)), row.answer);
    if (row.answer == "null") {
      EXPECT_EQ(current_interfaces(*task), row.stored);
      EXPECT_EQ(testing::saved_record_at(task->record_path)->interfaces, row.stored);
    } else {
      EXPECT_FALSE(task->interface_override.has_value());
      EXPECT_EQ(events_for(task->id), 0u);
    }
  }
  auto ftp = stopped_task(DownloadState::Paused, "ftp://127.0.0.1:9/f.bin");
  EXPECT_EQ(answer(set_download_interfaces(manager(), ftp->id, {})), "las interfaces no se aplican a descargas FTP");
}

// Writes part i holding `length` bytes of the file from where the plan puts that part.
void write_part(const PartFiles& parts, std::uint64_t i, std::uint64_t offset, std::uint64_t length) {
  TempDir unused;
  unused.write(parts.path(i), testing::expected_bytes(offset, length));
}

TEST(PartMerge, PlansThePartsAsTheParallelTransferDoes) {
  EXPECT_EQ(planned_part_lengths(10 * kMiB + 3, 4), (std::vector<std::uint64_t>{2621440, 2621440, 2621440, 2621443}));
  EXPECT_EQ(planned_part_lengths(3 * kMiB, 8), (std::vector<std::uint64_t>(3, kMiB)));
  EXPECT_TRUE(planned_part_lengths(kMiB - 1, 8).empty());
}

TEST(PartMerge, FoldsTheLeadingWholePartsAndTheFirstPartialOne) {
  // Four planned parts of 1 MiB; `lengths` says how much of each is on disk (none: missing).
  struct Row {
    std::vector<std::optional<std::uint64_t>> lengths;
    std::uint64_t merged;           // destination length after
    std::vector<bool> parts_after;  // which part files are still there
  };
  const std::uint64_t h = kMiB / 2;
  const std::vector<Row> rows = {
      {{kMiB, kMiB, kMiB, kMiB}, 4 * kMiB, {true, true, true, true}},
      {{kMiB, kMiB, h, kMiB / 4}, 2 * kMiB + h, {true, true, true, false}},
      {{kMiB, 0, kMiB, kMiB}, kMiB, {true, false, false, false}},
      {{std::nullopt, kMiB, kMiB, kMiB}, 0, {false, false, false, false}},
      {{0, kMiB, std::nullopt, kMiB}, 0, {false, false, false, false}},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const fs::path dest = dir / "d.bin";
    const PartFiles parts{dest, "d.bin", 5};  // a fifth, unplanned part goes too
    for (std::uint64_t i = 0; i < 4; ++i)
      if (row.lengths[i]) write_part(parts, i, i * kMiB, *row.lengths[i]);
    write_part(parts, 4, 0, 10);
    dir.write(dest, "old content that must go");

    merge_leading_parts(dest, "d.bin", 5, 4 * kMiB);
    const std::string where = "row " + std::to_string(&row - rows.data());
    EXPECT_EQ(read_file(dest), testing::expected_bytes(0, row.merged)) << where;
    for (std::uint64_t i = 0; i < 4; ++i)
      EXPECT_EQ(on_disk(parts.path(i)), row.parts_after[i]) << where << " part " << i;
    EXPECT_FALSE(on_disk(parts.path(4))) << where;
  }
}

TEST(PartMerge, ACopyThatFailsPartWayKeepsWholeBytesAndTheRestOfTheParts) {
  TempDir dir;
  const fs::path dest = dir / "d.bin";
  const PartFiles parts{dest, "d.bin", 3};
  for (std::uint64_t i = 0; i < 3; ++i) write_part(parts, i, i * kMiB, kMiB);
  // Writes past 1.5 MiB fail for this process: the copy of part 1 stops in its middle.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kMiB + kMiB / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  merge_leading_parts(dest, "d.bin", 3, 3 * kMiB);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_EQ(read_file(dest), testing::expected_bytes(0, kMiB));
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(file_length(parts.path(i)), kMiB) << "part " << i;
}

TEST_F(Commands, MovingToOneInterfaceHandlesThePartFilesByWhatIsKnown) {
  struct Row {
    std::vector<std::string> before;
    std::optional<std::uint64_t> total;
    bool part_bytes;
    bool dest_is_folder;  // the destination cannot be opened for writing
    // Outcome: "merged", "parts deleted" or "untouched".
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {{"eth-a", "eth-b"}, 2 * kMiB, true, false, "merged"},
      {{"eth-a", "eth-b"}, std::nullopt, true, false, "parts deleted"},
      {{"eth-a", "eth-b"}, 0, true, false, "parts deleted"},
      {{"eth-a", "eth-b"}, 2 * kMiB, false, false, "untouched"},
      {{"eth-a", "eth-b"}, kMiB - 1, true, false, "untouched"},
      {{"eth-a", "eth-b"}, 2 * kMiB, true, true, "untouched"},
      {{"eth-a"}, 2 * kMiB, true, false, "untouched"},
      {{}, 2 * kMiB, true, false, "untouched"},
  };
  for (const auto& row : rows) {
    auto task = stopped_task(DownloadState::Paused, "http://127.0.0.1:9/f.bin", 2, row.before);
    task->progress->total = row.total;
    const PartFiles parts{task->dest_path, task->filename, 2};
    if (row.part_bytes) {
      write_part(parts, 0, 0, kMiB);
      write_part(parts, 1, kMiB, kMiB / 2);
    }
    if (row.dest_is_folder) fs::create_directories(task->dest_path);

    ASSERT_TRUE(set_download_interfaces(manager(), task->id, {"eth-b"}).ok());
    const std::string where = "row " + std::to_string(&row - rows.data());
    EXPECT_EQ(current_interfaces(*task), std::vector<std::string>{"eth-b"}) << where;
    EXPECT_EQ(task->get_state(), DownloadState::Paused) << where;
    EXPECT_EQ(events_for(task->id), 1u) << where;
    if (row.outcome == "merged") {
      EXPECT_EQ(read_file(task->dest_path), testing::expected_bytes(0, kMiB + kMiB / 2)) << where;
      EXPECT_TRUE(on_disk(parts.path(0)) && on_disk(parts.path(1))) << where;
    } else {
      EXPECT_EQ(on_disk(task->dest_path), row.dest_is_folder) << where;
      const bool parts_stay = row.outcome == "untouched" && row.part_bytes;
      EXPECT_EQ(on_disk(parts.path(0)), parts_stay) << where;
      if (parts_stay) {
        EXPECT_EQ(file_length(parts.path(1)), kMiB / 2) << where;
      }
    }
  }
}

}  // namespace
}  // namespace quilvo
