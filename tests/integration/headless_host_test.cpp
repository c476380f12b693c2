// quilvo-headless as a real process driven through its JSON lines: requests and answers, events, the
// exit save on end of input and on SIGTERM, and a download still there after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/task_records.h"
#include "support/child_process.h"
#include "support/content.h"
#include "support/http_test_server.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;

constexpr auto kWait = 30s;

json parsed(const std::optional<std::string>& line) {
  return line ? json::parse(*line, nullptr, false) : json::object();
}

class Host {
 public:
  explicit Host(const fs::path& home, std::vector<testing::EnvChange> env = {})
      : process_({QUILVO_HEADLESS}, with_home(home, std::move(env))) {}

  // Writes a line as it is.
  void send(const std::string& line) { ASSERT_TRUE(process_.write_stdin(line + "\n")) << process_.describe(); }
  // Sends a request under a fresh id; gives that id.
  long post(const std::string& cmd, const std::optional<json>& args = std::nullopt) {
    json request = {{"id", ++last_id_}, {"cmd", cmd}};
    if (args) request["args"] = *args;
    send(request.dump());
    return last_id_;
  }
  // The answer line of a request, parsed (null when none came in time).
  json answer(long id) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto line = process_.wait_for_line(prefix, kWait);
    EXPECT_TRUE(line) << "no answer to request " << id << ": " << process_.describe();
    return parsed(line);
  }
  json ask(const std::string& cmd, const std::optional<json>& args = std::nullopt) { return answer(post(cmd, args)); }
  json ok(const std::string& cmd, const std::optional<json>& args = std::nullopt) {
    json a = ask(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << " answered " << a.dump();
    return a.value("ok", json());
  }

  // The first "download-updated" payload ever written for the download that satisfies pred.
  json event(const std::string& id, const std::function<bool(const json&)>& pred) {
    auto line = process_.wait_for_line_where(
        [&](const std::string& l) {
          if (!l.starts_with("{\"event\":")) return false;
          const json e = json::parse(l, nullptr, false);
          return e.value("event", "") == "download-updated" && e["payload"].value("id", "") == id && pred(e["payload"]);
        },
        kWait);
    EXPECT_TRUE(line) << "no such event for " << id << ": " << process_.describe();
    return parsed(line).value("payload", json());
  }
  json event_in(const std::string& id, const std::string& state) {
    return event(id, [&](const json& p) { return p["state"] == state; });
  }

  // The first answer of `cmd` that satisfies pred, asking again while it does not: the start-up jobs
  // register saved downloads in the background, and a run writes the history after its last event.
  json until(const std::string& cmd, const std::function<bool(const json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      const json a = ask(cmd);
      if (!a.contains("ok")) break;
      last = a["ok"];
      if (pred(last)) return last;
    }
    ADD_FAILURE() << cmd << " never answered as awaited; last: " << last.dump();
    return json::object();
  }
  // The download as get_state shows it, once it is registered.
  json registered(const std::string& id) {
    json found = json::object();
    until("get_state", [&](const json& state) {
      for (const auto& d : state["downloads"])
        if (d["id"] == id) found = d;
      return !found.empty();
    });
    return found;
  }

  std::optional<int> end_input() {
    process_.close_stdin();
    return process_.wait(kWait);
  }
  std::optional<int> terminate() {
    ::kill(process_.pid(), SIGTERM);
    return process_.wait(kWait);
  }
  ChildProcess& process() { return process_; }

 private:
  static std::vector<testing::EnvChange> with_home(const fs::path& home, std::vector<testing::EnvChange> env) {
    env.push_back({"HOME", home.string()});
    env.push_back({"QUILVO_HEADLESS_STALL_TIMEOUT_MS", "5000"});
    return env;
  }

  ChildProcess process_;
  long last_id_ = 0;
};

// Arrays in arrays, `depth` levels.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string started_id(const json& answer) {
  EXPECT_TRUE(answer.is_string()) << answer.dump();
  return answer.is_string() ? answer.get<std::string>() : std::string();
}

TEST(HeadlessHost, SpeaksLinesAndKeepsDownloadsAcrossEndsAndRestarts) {
  TempDir home("quilvo-headless");
  testing::HttpTestServer server;
  const std::string quick_url = server.url("/files/quick.bin?size=300000&seed=3");
  const std::string slow_url = server.url("/files/slow.bin?size=4000000&rate=200000&seed=4");
  std::string quick, slow;
  {
    Host host(home.path());
    // Lines that are no request, each answered with a null id, in order; among them a request whose
    // arguments nest far deeper than any reader of the program goes, and one that a NUL byte and more
    // follow (the whole line is the text).
    for (const std::string& line :
         {std::string("not json"), std::string("[1]"), std::string(R"({"id":"1","cmd":"get_state"})"),
          std::string(R"({"id":1.5,"cmd":"get_state"})"), std::string(R"({"id":2})"),
          std::string(R"({"id":3,"cmd":5})"), R"({"id":4,"cmd":"get_state","args":)" + nested(100000) + "}",
          R"({"id":1011,"cmd":"get_state"})" + std::string(1, '\0') + "junk"})
      host.send(line);
    // Ids of our own above the fresh ones of post(), which never reach them here.
    host.send(R"({"id":1009,"cmd":"get_state"})");  // a marker: every refusal before it is written by now
    host.answer(1009);
    std::vector<std::string> refusals;
    for (const auto& l : host.process().stdout_lines())
      if (l.starts_with("{\"id\":null")) refusals.push_back(l);
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            R"({"id":null,"err":"request is not a JSON object"})",
                            R"({"id":null,"err":"request is not a JSON object"})",
                            R"({"id":null,"err":"request has no whole-number \"id\""})",
                            R"({"id":null,"err":"request has no whole-number \"id\""})",
                            R"({"id":null,"err":"request has no string \"cmd\""})",
                            R"({"id":null,"err":"request has no string \"cmd\""})",
                            R"({"id":null,"err":"request is nested too deeply"})",
                            R"({"id":null,"err":"request is not a JSON object"})",
                        }));
    // Nesting that some reader could still take is handed on.
    host.send(R"({"id":1010,"cmd":"get_state","args":{"unused":)" + nested(100) + "}}");
    EXPECT_TRUE(host.answer(1010).contains("ok"));
    // Answers carry the request's id and the text unchanged; "args" may be left out.
    host.send(R"({"id":-4,"cmd":"Get_State"})");
    EXPECT_EQ(host.answer(-4), json::parse(R"({"id":-4,"err":"Command Get_State not found"})"));
    host.send(R"({"id":1005,"cmd":"pause_download","args":{"ID":"x"}})");
    EXPECT_EQ(host.answer(1005)["err"],
              "invalid args `id` for command `pause_download`: command pause_download missing required key id");
    EXPECT_EQ(host.ok("get_state")["downloads"], json::array());
    EXPECT_EQ(host.ok("set_settings", json{{"settings", {{"max_connections", 0}, {"max_speed_kbps", 0}}}}), json());

    quick = started_id(host.ok("start_download", json{{"meta", {{"url", quick_url}, {"segments", 2}}}}));
    slow = started_id(host.ok("start_download", json{{"meta", {{"url", slow_url}, {"segments", 1}}}}));
    EXPECT_EQ(host.event_in(quick, "completed")["received"], 300000);
    EXPECT_GT(host.event(slow, [](const json& p) { return p["state"] == "running" && p["received"] > 0; })["received"],
              0);

    // Many requests at once: every one answered once, every line whole.
    const long first = host.post("get_state");
    for (int i = 0; i < 40; ++i) host.post(i % 2 ? "get_state" : "list_interfaces");
    const long last = host.post("take_auto_resume_notice");
    EXPECT_EQ(host.answer(last)["ok"], json::array());
    for (long id = first; id < last; ++id) EXPECT_TRUE(host.answer(id).contains("ok")) << id;
    for (const auto& l : host.process().stdout_lines()) EXPECT_TRUE(json::accept(l)) << l;

    // A request sent right before the end of input is still answered; then the exit save, exit 0.
    const long before_end = host.post("get_state");
    EXPECT_EQ(host.end_input(), 0) << host.process().describe();
    EXPECT_TRUE(host.answer(before_end).contains("ok"));
    EXPECT_EQ(host.process().stderr_text(), "");
  }
  // The running download was saved paused, with the bytes it had.
  const auto saved = testing::saved_record_at(task_state_path(home / ".quilvo-downloads", slow));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, "paused");
  EXPECT_NE(testing::read_file(home / ".quilvo-downloads" / "settings.json").find("\"max_connections\": 1,"),
            std::string::npos);
  {
    Host host(home.path());
    EXPECT_EQ(host.registered(quick)["state"], "completed");
    EXPECT_EQ(host.registered(slow)["state"], "paused");
    EXPECT_EQ(host.ok("get_state")["settings"]["max_connections"], 1);
    // A second host on the same data folder steps aside without touching it.
    ChildProcess second({QUILVO_HEADLESS}, {{"HOME", home.path().string()}});
    EXPECT_EQ(second.wait(kWait), 0);
    EXPECT_TRUE(second.wait_output_closed(kWait));
    EXPECT_NE(second.stderr_text().find("another copy runs"), std::string::npos) << second.describe();
    EXPECT_EQ(host.ok("get_state")["downloads"].size(), 2u);
    EXPECT_EQ(host.terminate(), 0) << host.process().describe();
  }
}

// A line that comes in many reads is read whole, and so are the lines around it: requests whose
// arguments run to megabytes (handed on whole: the id after the padding is found), a long line that
// is no request, and a last line without its line feed.
TEST(HeadlessHost, ALineOfManyReadsIsReadWhole) {
  TempDir home("quilvo-headless");
  Host host(home.path());
  const std::string pad(3 << 20, 'a');
  const auto pause_after_pad = [&](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"pause_download","args":{"pad":")" + pad + R"(","id":"x"}})";
  };
  const std::string lines[] = {R"({"id":1,"cmd":"get_state"})", pause_after_pad(2), std::string(3 << 20, 'x'),
                               R"({"id":3,"cmd":"pause_download","args" : {"id":"x"} })"};
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\n";
  ASSERT_TRUE(host.process().write_stdin(bytes + pause_after_pad(4)));
  EXPECT_TRUE(host.answer(1).contains("ok"));
  EXPECT_EQ(host.answer(3)["err"], "descarga no encontrada");
  EXPECT_EQ(host.end_input(), 0) << host.process().describe();
  for (const int id : {2, 4}) EXPECT_EQ(host.answer(id)["err"], "descarga no encontrada") << id;
  std::vector<std::string> refusals;
  for (const auto& l : host.process().stdout_lines())
    if (l.starts_with("{\"id\":null")) refusals.push_back(l);
  EXPECT_EQ(refusals, std::vector<std::string>{R"({"id":null,"err":"request is not a JSON object"})"});
}

// A data folder that someone else may have filled is not the user's: one of another user is refused
// before anything there is read or written; one of the user's that others may write is made private
// again, and the start says so.
TEST(HeadlessHost, ADataFolderOthersControlIsRefusedOrMadePrivate) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, to give the data folder to another user (nobody)";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    const char* said;  // on stderr
  };
  const Case cases[] = {
      {"another user's", kNobody, 0700, "pertenece a otro usuario"},
      {"writable by everyone", ::geteuid(), 0777, "se dejó en 0700"},
      {"writable by the group", ::geteuid(), 0770, "se dejó en 0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path data = home / ".quilvo-downloads";
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    Host host(home.path());
    const bool refused = c.owner != ::geteuid();
    if (!refused) {
      EXPECT_TRUE(host.ok("get_state").contains("downloads"));
    }
    const std::optional<int> code = host.end_input();
    ASSERT_TRUE(code) << host.process().describe();
    EXPECT_TRUE(host.process().wait_output_closed(kWait));
    EXPECT_NE(host.process().stderr_text().find(c.said), std::string::npos) << host.process().describe();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    if (refused) {
      EXPECT_NE(*code, 0);
      EXPECT_TRUE(fs::is_empty(data)) << "nothing made in another user's folder";
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_EQ(*code, 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

// Pause, resume and the history go through the control and history commands: this test holds once
// those are in.
TEST(HeadlessHost, PausesResumesCompletesAndRemembersADownload) {
  TempDir home("quilvo-headless");
  testing::HttpTestServer server;
  const std::string url = server.url("/files/paced.bin?size=2000000&rate=400000&seed=5");
  std::string id;
  {
    Host host(home.path());
    id = started_id(host.ok("start_download", json{{"meta", {{"url", url}, {"segments", 2}}}}));
    host.event(id, [](const json& p) { return p["state"] == "running" && p["received"] > 0; });
    EXPECT_EQ(host.ok("pause_download", json{{"id", id}}), json());
    const auto paused = host.event_in(id, "paused");
    EXPECT_LT(paused["received"], 2000000);
    EXPECT_EQ(host.ok("resume_download", json{{"id", id}}), json());
    const auto done = host.event_in(id, "completed");
    EXPECT_EQ(done["received"], 2000000);
    EXPECT_EQ(testing::sha256_file(done["dest_path"].get<std::string>()), testing::expected_sha256(2000000, 5));
    const auto history =
        host.until("get_history", [](const json& h) { return h.size() == 1 && h[0]["state"] == "completed"; });
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], id);
    EXPECT_EQ(host.end_input(), 0);
  }
  Host host(home.path());
  EXPECT_EQ(host.registered(id)["state"], "completed");
  const auto history = host.ok("get_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], id);
  EXPECT_EQ(host.end_input(), 0);
}

// The page's folder field shows "~/Downloads", so a typed "~" means the home the program started in
// (HOME); only a bare "~" or "~/" does: "~user" names no other user's home, and the rest are taken
// inside Downloads as written. Nothing named "~" is ever made.
TEST(HeadlessHost, ADestinationFolderUnderTildeIsTheHomes) {
  TempDir home("quilvo-headless");
  TempDir elsewhere("quilvo-elsewhere");
  testing::HttpTestServer server;
  struct Case {
    std::string dest_dir;
    fs::path folder;  // where the download's own folder goes
  };
  const Case cases[] = {
      {"~", home.path()},
      {"~/", home.path()},
      {"~/Musica", home / "Musica"},
      {"~//Musica/rock", home / "Musica" / "rock"},
      {"~user/x", home / "Downloads" / "~user" / "x"},
      {"Musica", home / "Downloads" / "Musica"},
      {elsewhere.path().string(), elsewhere.path()},
  };
  Host host(home.path());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.dest_dir);
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string url = server.url("/files/" + name + "?size=1000&seed=" + std::to_string(i));
    const std::string id =
        started_id(host.ok("start_download", json{{"meta", {{"url", url}, {"dest_dir", c.dest_dir}}}}));
    const fs::path dest = host.event_in(id, "completed").value("dest_path", "");
    EXPECT_EQ(dest, c.folder / name / name);
    EXPECT_EQ(testing::sha256_file(c.folder / name / name), testing::expected_sha256(1000, i));
  }
  EXPECT_EQ(host.end_input(), 0);
  for (const auto& entry : testing::snapshot_tree(home.path()))
    for (const auto& part : fs::path(entry.first)) EXPECT_NE(part, "~") << entry.first;
}

// A command still busy (a digest of a file far larger than the test waits for) never keeps the host
// from ending: the end of input waits for its answer only so long, and a SIGTERM during that wait
// ends it at once.
TEST(HeadlessHost, EndsWhileACommandIsStillBusy) {
  const struct {
    const char* name;
    const char* exit_wait_ms;
    bool terminate;
  } cases[] = {{"end of input", "500", false}, {"SIGTERM after the end of input", "600000", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("quilvo-headless");
    // Sparse: a terabyte of holes takes minutes to hash and takes no room on disk.
    const fs::path huge = home.write("huge.bin", "");
    fs::resize_file(huge, std::uint64_t{1} << 40);
    const fs::path tiny = home.write("tiny.bin", "x");
    Host host(home.path(), {{"QUILVO_HEADLESS_EXIT_WAIT_MS", c.exit_wait_ms}});
    const long busy = host.post("compare_files", json{{"a", huge.string()}, {"b", tiny.string()}});
    // A last line without its line feed is taken only at the end of input: once it is answered, the
    // host has seen the end and waits for the busy command.
    ASSERT_TRUE(host.process().write_stdin(R"({"id":1001,"cmd":"get_state"})"));
    host.process().close_stdin();
    EXPECT_TRUE(host.answer(1001).contains("ok"));
    if (c.terminate) ::kill(host.process().pid(), SIGTERM);
    EXPECT_EQ(host.process().wait(kWait), 0) << host.process().describe();
    for (const auto& line : host.process().stdout_lines())
      EXPECT_FALSE(line.starts_with("{\"id\":" + std::to_string(busy) + ",")) << "the busy command answered: " << line;
  }
}

}  // namespace
}  // namespace quilvo
