// The command dispatcher over a real manager: name matching, the argument errors word for word, and
// the answers of the commands on the program's state (snapshot, settings, proxy).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatch.h"
#include "downloader/download_info.h"
#include "downloader/download_manager.h"
#include "downloader/file_naming.h"
#include "persistence/history_list.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

// One answer as the tests compare it: "ok:<json>" or "err:<text>".
std::string rendered(bool ok, const std::string& text) { return (ok ? "ok:" : "err:") + text; }

// Runs commands the way a caller would, over a manager, history and context that all live under
// one temporary home, and turns the answer callback into a plain string to compare. The members
// build on each other in declaration order: the manager and the history take their paths from
// home_, and the context refers to both.
class Commands {
 public:
  // Settings reach the manager through its options, not through a settings.json, so a test can
  // start with chosen values while the file does not exist yet. The thread starter is a parameter
  // so that a test can make the start of a command thread fail.
  explicit Commands(AppSettings settings = {}, ThreadStarter start_thread = start_system_thread)
      : manager_(options(home_, std::move(settings))),
        history_(home_ / ".quilvo-downloads", {}),
        context_(manager_, history_, std::move(start_thread)) {}

  DownloadManager& manager() { return manager_; }
  const TempDir& home() const { return home_; }
  // Spells out the same folder that options() passes as data_dir; the two must change together, or
  // the file checks look in the wrong place.
  fs::path settings_file() const { return home_ / ".quilvo-downloads" / "settings.json"; }
  std::string default_dir() const { return path_text(home_ / "Downloads"); }

  // Calls a command and waits (bounded) for its one answer; a name that is no command renders as
  // the shell's not-found text.
  std::string call(const std::string& command, const std::string& args = "{}") {
    // The promise and the counter are shared with the callback by value. If the wait below gives
    // up after 30 seconds, a late answer still finds both alive instead of writing into a stack
    // frame that has gone.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto future = answered->get_future();
    // Counts the answers because a second set_value on a promise would throw inside the callback.
    // With the counter, the first answer sees 0 and is delivered, and a later one sees 1 or more
    // and is recorded as a test failure.
    auto count = std::make_shared<std::atomic<int>>(0);
    // The return value says only whether the name was taken; the result itself comes through the
    // callback, which may run on another thread.
    const bool taken = invoke_handler(context_, command, args, [answered, count](bool ok, std::string text) {
      if (count->fetch_add(1) == 0) answered->set_value(rendered(ok, text));
      else ADD_FAILURE() << "answered twice";
    });
    // The not-found text is composed here, so the cases that expect it really check that
    // invoke_handler returned false. An empty name leaves two spaces in a row: "Command  not
    // found".
    if (!taken) {
      EXPECT_EQ(count->load(), 0) << "a refused name must not be answered";
      return rendered(false, "Command " + command + " not found");
    }
    // The text "no answer" carries neither "ok:" nor "err:", so a command that hangs fails the
    // caller's comparison instead of blocking the whole test run.
    if (future.wait_for(30s) != std::future_status::ready) return "no answer";
    return future.get();
  }

 private:
  // Static because it runs in the constructor's initializer list, before manager_ exists; the one
  // thing it reads, home_, is already built by then.
  static ManagerOptions options(const TempDir& home, AppSettings settings) {
    ManagerOptions o;
    o.download_dir = home / "Downloads";
    o.data_dir = home / ".quilvo-downloads";
    o.settings = std::move(settings);
    // A fixed list replaces the interfaces of the machine, so the answer of list_interfaces can be
    // compared word for word. The second entry has neither an address nor a hardware address,
    // which covers the empty "ips" array and the null "mac".
    o.list_interfaces = [] {
      return std::vector<NetInterface>{{"eth0", {"192.0.2.7", "fe80::1"}, "0A:1B:2C:3D:4E:5F"},
                                       {"wg0", {}, std::nullopt}};
    };
    return o;
  }

  // Has to stay the first member: the constructor derives the paths of manager_ and history_ from
  // it, and being destroyed last it outlives the objects that use the folder.
  TempDir home_{"quilvo-commands"};
  DownloadManager manager_;
  HistoryList history_;
  CommandContext context_;  // last: its command threads end before the rest goes
};

// One call and its full expected answer. The arguments are raw text handed over unparsed, so a row
// can hold broken JSON, an empty string or a NUL byte.
struct Case {
  std::string command;
  std::string args;
  std::string answer;
};

// Builds the frame around an argument error. For key "id", command "pause_download" and reason "R"
// it gives "err:invalid args `id` for command `pause_download`: R".
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "err:invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// An absent key uses the same frame, so the command is named twice: "err:invalid args `id` for
// command `redownload`: command redownload missing required key id".
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}
// Faults inside the request record are reported against the argument "meta", not against the
// member at fault; only the reason tells what was wrong within it.
std::string meta_error(const std::string& reason) { return invalid("meta", "start_download", reason); }

// Compares the dispatcher's table with a list written out by hand, then takes each name to its
// command and back. A new command has to be added to this list as well, or the comparison fails.
TEST(CommandDispatch, EveryNameMapsToItsCommandAndBack) {
  // The names the page and the headless protocol call: one left out of the table, misspelt or
  // listed twice there fails here.
  const std::set<std::string_view> protocol = {"get_state",
                                               "list_interfaces",
                                               "start_download",
                                               "pause_download",
                                               "resume_download",
                                               "cancel_download",
                                               "remove_download",
                                               "set_download_interfaces",
                                               "clear_finished",
                                               "set_proxy",
                                               "set_settings",
                                               "rehash_download",
                                               "take_auto_resume_notice",
                                               "reveal_in_finder",
                                               "compare_files",
                                               "get_history",
                                               "remove_history",
                                               "redownload"};
  const std::vector<std::string_view> names = command_names();
  // The set comparison finds missing, extra and misspelt names but hides duplicates, which a set
  // merges. The size check below covers those: 18 names with one listed twice make 19 entries, yet
  // still an equal set.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), protocol);
  EXPECT_EQ(names.size(), protocol.size());
  std::set<std::uint8_t> commands;
  for (const std::string_view name : names) {
    const std::optional<Command> command = match_command(name);
    // Stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command_name(*command), name);
    // insert() reports false in `second` when the index is already present, that is, when two
    // names lead to one command.
    EXPECT_TRUE(commands.insert(command->index).second) << name << " shares its command with another name";
  }
}

// The rows run in order against one program state, so an accepted set_proxy is still in force for
// the rows after it. The checks after the loop rely on no row storing settings or starting a
// download; a row that does either belongs in another test.
TEST(CommandDispatch, AnswersEachCallExactlyAsWorded) {
  Commands c;
  // Ten elements for a record of nine. The first nine have to be acceptable, because a wrong
  // element is reported before the length is looked at: `[5]` below is answered with the type of
  // 5, not with a length of 1.
  const std::string ten = R"(["a",null,8,null,null,null,null,[],null,1])";
  // Balanced brackets, so the text is well-formed JSON 100,000 levels deep. The rows place it as
  // the whole arguments, as the value of a needed key and under an unknown settings member, and
  // each place has its own answer.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The wording tells a wrong kind from a wrong size: for a u16 port, 80.5 is an "invalid type",
  // while -1 and 65536, one above the largest u16, are an "invalid value". A float is refused for
  // an integer even when it is whole, as with 8.0.
  const std::vector<Case> cases = {
      // Names are whole, byte for byte.
      {"Get_state", "{}", "err:Command Get_state not found"},
      {"get_state ", "{}", "err:Command get_state  not found"},
      {"getstate", "{}", "err:Command getstate not found"},
      {"get_statex", "{}", "err:Command get_statex not found"},
      {"", "{}", "err:Command  not found"},
      {"set_download_interfaces_", "{}", "err:Command set_download_interfaces_ not found"},
      {"plugin:get_state", "{}", "err:Command plugin:get_state not found"},
      // The key is looked up exactly; arguments that are no object have no keys.
      {"pause_download", "{}", missing("id", "pause_download")},
      {"pause_download", R"({"ID":"x"})", missing("id", "pause_download")},
      {"pause_download", "not json", missing("id", "pause_download")},
      {"pause_download", R"(["x"])", missing("id", "pause_download")},
      {"pause_download", "", missing("id", "pause_download")},
      // The whole bytes are the text: an object that a NUL byte and more follow is none.
      {"pause_download", R"({"id":"x"})" + std::string(1, '\0') + "junk", missing("id", "pause_download")},
      {"pause_download", R"({"id":5})",
       invalid("id", "pause_download", "invalid type: integer `5`, expected a string")},
      {"resume_download", R"({"id":null})", invalid("id", "resume_download", "invalid type: null, expected a string")},
      {"cancel_download", R"({"id":true})",
       invalid("id", "cancel_download", "invalid type: boolean `true`, expected a string")},
      {"remove_download", R"({"id":["x"]})",
       invalid("id", "remove_download", "invalid type: sequence, expected a string")},
      {"rehash_download", R"({"id":{"x":1}})",
       invalid("id", "rehash_download", "invalid type: map, expected a string")},
      {"reveal_in_finder", R"({"id":-3})",
       invalid("id", "reveal_in_finder", "invalid type: integer `-3`, expected a string")},
      {"remove_history", R"({"id":2.5})",
       invalid("id", "remove_history", "invalid type: floating point `2.5`, expected a string")},
      {"redownload", "{}", missing("id", "redownload")},
      // Two keys: the first of the table is looked up first.
      {"set_download_interfaces", "{}", missing("id", "set_download_interfaces")},
      {"set_download_interfaces", R"({"interfaces":[]})", missing("id", "set_download_interfaces")},
      {"set_download_interfaces", R"({"id":"x"})", missing("interfaces", "set_download_interfaces")},
      {"set_download_interfaces", R"({"id":"x","interfaces":null})",
       invalid("interfaces", "set_download_interfaces", "invalid type: null, expected a sequence")},
      {"set_download_interfaces", R"({"id":"x","interfaces":"eth0"})",
       invalid("interfaces", "set_download_interfaces", "invalid type: string \"eth0\", expected a sequence")},
      {"set_download_interfaces", R"({"id":"x","interfaces":["eth0",7]})",
       invalid("interfaces", "set_download_interfaces", "invalid type: integer `7`, expected a string")},
      {"compare_files", R"({"b":"y"})", missing("a", "compare_files")},
      {"compare_files", R"({"a":"x"})", missing("b", "compare_files")},
      {"compare_files", R"({"a":1,"b":2})",
       invalid("a", "compare_files", "invalid type: integer `1`, expected a string")},
      // The request record of start_download.
      {"start_download", "{}", missing("meta", "start_download")},
      {"start_download", "[]", missing("meta", "start_download")},
      {"start_download", R"({"meta":null})", meta_error("invalid type: null, expected struct NewDownloadMeta")},
      {"start_download", R"({"meta":5})", meta_error("invalid type: integer `5`, expected struct NewDownloadMeta")},
      {"start_download", R"({"meta":"http://x"})",
       meta_error("invalid type: string \"http://x\", expected struct NewDownloadMeta")},
      {"start_download", R"({"meta":{}})", meta_error("missing field `url`")},
      {"start_download", R"({"meta":[]})",
       meta_error("invalid length 0, expected struct NewDownloadMeta with 9 elements")},
      {"start_download", R"({"meta":)" + ten + "}", meta_error("invalid length 10, expected fewer elements in array")},
      {"start_download", R"({"meta":[5]})", meta_error("invalid type: integer `5`, expected a string")},
      {"start_download", R"({"meta":{"url":5}})", meta_error("invalid type: integer `5`, expected a string")},
      {"start_download", R"({"meta":{"url":null}})", meta_error("invalid type: null, expected a string")},
      {"start_download", R"({"meta":{"url":"x","segments":null}})", meta_error("invalid type: null, expected usize")},
      {"start_download", R"({"meta":{"url":"x","segments":8.0}})",
       meta_error("invalid type: floating point `8.0`, expected usize")},
      {"start_download", R"({"meta":{"url":"x","segments":"a\"b\\"}})",
       meta_error(R"(invalid type: string "a\"b\\", expected usize)")},
      {"start_download", R"({"meta":{"url":"x","connections":-1}})",
       meta_error("invalid value: integer `-1`, expected usize")},
      {"start_download", R"({"meta":{"url":"x","max_speed_kbps":1.5}})",
       meta_error("invalid type: floating point `1.5`, expected u64")},
      {"start_download", R"({"meta":{"url":"x","max_speed_kbps":-2}})",
       meta_error("invalid value: integer `-2`, expected u64")},
      {"start_download", R"({"meta":{"url":"x","interfaces":null}})",
       meta_error("invalid type: null, expected a sequence")},
      {"start_download", R"({"meta":{"url":"x","interfaces":{}}})",
       meta_error("invalid type: map, expected a sequence")},
      {"start_download", R"({"meta":{"url":"x","interfaces":["a",false]}})",
       meta_error("invalid type: boolean `false`, expected a string")},
      {"start_download", R"({"meta":{"url":"x","filename":[]}})",
       meta_error("invalid type: sequence, expected a string")},
      // The first wrong member in key order is the one reported, before a missing `url`.
      {"start_download", R"({"meta":{"url":5,"segments":"x"}})",
       meta_error("invalid type: string \"x\", expected usize")},
      {"start_download", R"({"meta":{"filename":5}})", meta_error("invalid type: integer `5`, expected a string")},
      // A repeated key keeps its last value, at any depth; keys that are no member change nothing.
      {"start_download", R"({"meta":5,"meta":{"url":" ","url":5,"url":"  "},"extra":1})", "err:la URL está vacía"},
      {"start_download", R"({"meta":["  "]})", "err:la URL está vacía"},
      // The settings and proxy records.
      {"set_settings", "{}", missing("settings", "set_settings")},
      {"set_settings", R"({"settings":{"max_connections":4}})",
       invalid("settings", "set_settings", "missing field `max_speed_kbps`")},
      {"set_settings", R"({"settings":[8]})",
       invalid("settings", "set_settings", "invalid length 1, expected struct AppSettings with 5 elements")},
      {"set_settings", R"({"settings":[1,2,null,false,3,9]})",
       invalid("settings", "set_settings", "invalid length 6, expected fewer elements in array")},
      {"set_settings", R"({"settings":{"max_connections":-1,"max_speed_kbps":0}})",
       invalid("settings", "set_settings", "invalid value: integer `-1`, expected u64")},
      {"set_settings", R"({"settings":{"max_connections":1,"max_speed_kbps":0,"resume_on_start":null}})",
       invalid("settings", "set_settings", "invalid type: null, expected a boolean")},
      {"set_settings", R"({"settings":true})",
       invalid("settings", "set_settings", "invalid type: boolean `true`, expected struct AppSettings")},
      {"set_proxy", R"({"config":5})",
       invalid("config", "set_proxy", "invalid type: integer `5`, expected struct ProxyConfig")},
      {"set_proxy", R"({"config":[true,"http","h"]})",
       invalid("config", "set_proxy", "invalid length 3, expected struct ProxyConfig with 6 elements")},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"http","host":"h","port":65536}})",
       invalid("config", "set_proxy", "invalid value: integer `65536`, expected u16")},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"http","host":"h","port":-1}})",
       invalid("config", "set_proxy", "invalid value: integer `-1`, expected u16")},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"http","host":"h","port":80.5}})",
       invalid("config", "set_proxy", "invalid type: floating point `80.5`, expected u16")},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"http","port":80}})",
       invalid("config", "set_proxy", "missing field `host`")},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":null,"host":"h","port":80}})",
       invalid("config", "set_proxy", "invalid type: null, expected a string")},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"https","host":"h","port":80}})",
       "err:configuración de proxy inválida"},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"HTTP","host":"h","port":80}})",
       "err:configuración de proxy inválida"},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"socks5h","host":"h","port":80}})",
       "err:configuración de proxy inválida"},
      {"set_proxy", R"({"config":{"enabled":true,"scheme":"http","host":" \t\u3000","port":80}})",
       "err:configuración de proxy inválida"},
      {"set_proxy", R"({"config":[true,"socks5","h",0]})", "err:configuración de proxy inválida"},
      {"set_proxy", "{}", "ok:null"},
      {"set_proxy", R"({"config":null})", "ok:null"},
      {"set_proxy", "[1]", "ok:null"},
      {"set_proxy", R"({"config":[false,"ftp","",0]})", "ok:null"},
      // Arguments nested far deeper than any record are read without running the stack out.
      {"pause_download", deep, missing("id", "pause_download")},
      {"pause_download", R"({"id":)" + deep + "}",
       invalid("id", "pause_download", "invalid type: sequence, expected a string")},
      {"set_settings", R"({"settings":{"unknown":)" + deep + "}}",
       invalid("settings", "set_settings", "recursion limit exceeded")},
      // Commands without arguments ignore whatever they are given.
      {"take_auto_resume_notice", R"({"x":1})", "ok:[]"},
      {"get_history", "[1,2]", "ok:[]"},
      {"list_interfaces", "garbage",
       R"(ok:[{"name":"eth0","ips":["192.0.2.7","fe80::1"],"mac":"0A:1B:2C:3D:4E:5F"},{"name":"wg0","ips":[],"mac":null}])"},
  };
  // EXPECT lets the remaining rows run after a mismatch. The arguments are cut to 200 characters
  // in the message because the deeply nested ones are some 200,000 bytes long.
  for (const auto& k : cases)
    EXPECT_EQ(c.call(k.command, k.args), k.answer) << k.command << " " << k.args.substr(0, 200);
  // None of the refused calls registered a download or left a file behind.
  EXPECT_TRUE(c.manager().list_tasks().empty());
  // Holds because the table has no set_settings row that is accepted; it also shows that the
  // accepted set_proxy rows do not create settings.json.
  EXPECT_FALSE(fs::exists(c.settings_file()));
}

// A command whose thread cannot be started must still be answered, once and as an error, rather
// than let the exception escape to the caller or leave the caller waiting.
TEST(CommandDispatch, CommandWithoutAThreadIsAnsweredWithTheSystemsWords) {
  const std::system_error no_thread(std::make_error_code(std::errc::resource_unavailable_try_again));
  // The lambda refers to no_thread, so the exception is declared before the fixture and outlives
  // it.
  Commands c({}, [&](std::function<void()>) -> std::thread { throw no_thread; });
  EXPECT_EQ(c.call("get_state"), rendered(false, no_thread.what()));
  // The name is matched before a thread is asked for: with a starter that throws on each call, an
  // unknown name still gets the not-found text and not the system's error.
  EXPECT_EQ(c.call("no_such_command"), "err:Command no_such_command not found");
}

// A task with just the fields the listing tests need, the id doubling as file name. The tests
// insert or register it and read the list back; created_at is the value they order by.
std::shared_ptr<DownloadTask> bare_task(const std::string& id, std::uint64_t created_at, const fs::path& dir) {
  auto task = std::make_shared<DownloadTask>();
  task->id = id;
  task->url = "http://127.0.0.1:9/" + id;
  task->filename = id;
  task->dest_path = dir / id;
  task->created_at = created_at;
  return task;
}

// Checks the whole answer as text, so the order of the members and the explicit nulls count as
// well as the values.
TEST(CommandDispatch, StateSnapshotListsDownloadsNewestFirstWithProxyAndSettings) {
  // Only three settings are given; the other two show up in the expected text with their defaults,
  // false and 3.
  Commands c({.max_connections = 6, .max_speed_kbps = 250, .interface = "eth0"});
  const std::string settings =
      R"("settings":{"max_connections":6,"max_speed_kbps":250,"interface":"eth0","resume_on_start":false,"max_auto_resume":3})";
  // Dumped as a JSON string to get the quotes and any escapes the path needs.
  const std::string dir = nlohmann::json(c.default_dir()).dump();
  EXPECT_EQ(c.call("get_state", "[]"),
            R"(ok:{"downloads":[],"proxy":null,)" + settings + R"(,"default_dir":)" + dir + "}");

  // Inserted in the order 100, 300, 200, so neither insertion order nor its reverse matches the
  // expected newest first: b, c, a.
  std::vector<std::shared_ptr<DownloadTask>> tasks = {
      bare_task("a", 100, c.home().path()), bare_task("b", 300, c.home().path()), bare_task("c", 200, c.home().path())};
  for (const auto& t : tasks) c.manager().insert_task(t);
  // Gives one task another state than its neighbours; it must still be listed by its time.
  tasks[2]->settle(DownloadState::Failed);
  // The blanks around the host are kept as sent, although a host of nothing but blanks is refused.
  // The password left out here appears as null in the snapshot.
  ASSERT_EQ(
      c.call("set_proxy", R"({"config":{"enabled":true,"scheme":"socks5","host":" h ","port":1080,"username":"u"}})"),
      "ok:null");
  std::string downloads;
  for (int i : {1, 2, 0}) {
    if (!downloads.empty()) downloads += ',';
    // The expected entries come from the program's own writer, so this test proves their order and
    // the text around them, not the fields of a single download.
    write_download_info_json(snapshot_download(*tasks[i]), downloads);
  }
  EXPECT_EQ(
      c.call("get_state"),
      R"(ok:{"downloads":[)" + downloads +
          R"(],"proxy":{"enabled":true,"scheme":"socks5","host":" h ","port":1080,"username":"u","password":null},)" +
          settings + R"(,"default_dir":)" + dir + "}");

  // A refused configuration leaves the one in force; a disabled one is stored as sent.
  EXPECT_EQ(c.call("set_proxy", R"({"config":{"enabled":true,"scheme":"http","host":"h","port":0}})"),
            "err:configuración de proxy inválida");
  EXPECT_EQ(c.manager().proxy()->host, " h ");
  // The scheme, the empty host and port 0 would each be refused in an enabled configuration; with
  // "enabled" false they are not checked. This one replaces the earlier proxy instead of clearing
  // it.
  EXPECT_EQ(c.call("set_proxy", R"({"config":[false,"gopher","",0]})"), "ok:null");
  // substr(3) drops the "ok:" in front of the JSON.
  EXPECT_EQ(nlohmann::json::parse(c.call("get_state").substr(3))["proxy"],
            nlohmann::json::parse(
                R"({"enabled":false,"scheme":"gopher","host":"","port":0,"username":null,"password":null})"));
}

// `created_at` counts whole seconds: downloads added within one second keep the order they were
// registered in, one at a time or in a batch, whatever their ids.
TEST(CommandDispatch, StateSnapshotListsDownloadsOfOneSecondLatestRegisteredFirst) {
  Commands c;
  const fs::path dir = c.home().path();
  for (const char* id : {"m", "z", "a"}) c.manager().insert_task(bare_task(id, 500, dir));
  // A batch counts as registered in the order of its elements, so b is later than y and is listed
  // before it.
  c.manager().register_tasks({bare_task("y", 500, dir), bare_task("b", 500, dir), bare_task("old", 499, dir)});
  c.manager().insert_task(bare_task("new", 501, dir));
  const auto state = nlohmann::json::parse(c.call("get_state").substr(3));
  std::vector<std::string> ids;
  for (const auto& d : state["downloads"]) ids.push_back(d["id"]);
  // Time decides first: "new" (501) leads and "old" (499) ends the list although it was registered
  // after the others of the batch. The five of second 500 follow in reverse order of registration,
  // m, z, a, y, b, an order that sorting by id would not give in either direction.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "b", "y", "a", "z", "m", "old"}));
}

// Each accepted record is checked in four places: the answer, the snapshot, the file and the rate
// limiter. The last part makes sure a refused one reaches none of them.
TEST(CommandDispatch, SettingsAreClampedStoredWrittenAndLimitTheGlobalRate) {
  struct SettingsCase {
    std::string args;
    std::string stored;  // the settings as get_state reports them afterwards
  };
  // The rows show the limits: max_connections is held to 1..16 (0 becomes 1, 17 becomes 16),
  // max_auto_resume is capped at 16 but may be 0. The interface is trimmed, the wide blank U+3000
  // included, and a blank one becomes null. An array may stop after the two required members; the
  // rest take their defaults.
  const std::vector<SettingsCase> cases = {
      {R"({"max_connections":0,"max_speed_kbps":500})",
       R"({"max_connections":1,"max_speed_kbps":500,"interface":null,"resume_on_start":false,"max_auto_resume":3})"},
      {R"({"max_connections":17,"max_speed_kbps":0,"max_auto_resume":0,"resume_on_start":true})",
       R"({"max_connections":16,"max_speed_kbps":0,"interface":null,"resume_on_start":true,"max_auto_resume":0})"},
      {R"({"max_connections":1000,"max_speed_kbps":7,"max_auto_resume":40,"interface":" \u3000eth1\t"})",
       R"({"max_connections":16,"max_speed_kbps":7,"interface":"eth1","resume_on_start":false,"max_auto_resume":16})"},
      {R"({"max_connections":16,"max_speed_kbps":1,"interface":"  "})",
       R"({"max_connections":16,"max_speed_kbps":1,"interface":null,"resume_on_start":false,"max_auto_resume":3})"},
      {R"([8,500])",
       R"({"max_connections":8,"max_speed_kbps":500,"interface":null,"resume_on_start":false,"max_auto_resume":3})"},
      {R"([2,3,"",true,5])",
       R"({"max_connections":2,"max_speed_kbps":3,"interface":null,"resume_on_start":true,"max_auto_resume":5})"},
  };
  // Shared by the rows on purpose: a store replaces the whole record, so resume_on_start set to
  // true by the second row is false again after the third, which leaves it out.
  Commands c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    ASSERT_EQ(c.call("set_settings", R"({"settings":)" + k.args + "}"), "ok:null");
    // ordered_json keeps the members in the order written above. The plain json type would sort
    // them by name, and the dump compared with the file's bytes below would no longer match.
    const auto stored = nlohmann::ordered_json::parse(k.stored);
    EXPECT_EQ(nlohmann::ordered_json::parse(c.call("get_state").substr(3))["settings"], stored);
    // The file holds the same record, two-space pretty, without a final line feed.
    EXPECT_EQ(read_file(c.settings_file()), stored.dump(2));
    // The factor is 1000, not 1024: a setting of 500 gives a rate of 500000, and 0 stays 0.
    EXPECT_EQ(c.manager().limiter->rate(), stored["max_speed_kbps"].get<std::uint64_t>() * 1000);
  }
  // The folder that holds the settings is open to its owner alone. The mask leaves out the set-id
  // and sticky bits, which the folder may have for other reasons.
  EXPECT_EQ(fs::status(c.settings_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A refused argument changes neither memory, nor the rate, nor the file.
  const std::string before = read_file(c.settings_file());
  // The record lacks max_speed_kbps and is refused. Searching from position 0 with rfind tests for
  // a prefix, so "err:" further inside the text would not count.
  EXPECT_NE(c.call("set_settings", R"({"settings":{"max_connections":3}})").rfind("err:", 0), std::string::npos);
  EXPECT_EQ(read_file(c.settings_file()), before);
  // The values of the last accepted row, `[2,3,"",true,5]`, are still in force: 2 connections and
  // not the refused 3, and a rate of 3 * 1000.
  EXPECT_EQ(c.manager().settings().max_connections, 2u);
  EXPECT_EQ(c.manager().limiter->rate(), 3000u);
}

// Settings stored over a "settings.json" that does not read set that file aside first, whole, as
// "settings.json.unreadable", and say so: a typo of the user's costs the file nothing. A file that
// reads is replaced as ever.
TEST(CommandDispatch, StoringSettingsSetsAnUnreadableFileAsideFirst) {
  Commands c;
  // The comma before the closing brace is what makes this invalid JSON.
  const std::string typo = R"({"max_connections": 4, "max_speed_kbps": 100,})";
  // Written once the manager is already running, so it is the store itself that has to look at the
  // file on disk before replacing it.
  c.home().write(".quilvo-downloads/settings.json", typo);
  const fs::path aside = c.settings_file().string() + ".unreadable";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(c.call("set_settings", R"({"settings":[2,3]})"), "ok:null");
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Compared byte for byte: the user's text is kept as it was, not parsed and written anew.
  EXPECT_EQ(read_file(aside), typo);
  EXPECT_NE(said.find(aside.string()), std::string::npos) << said;
  // The comma belongs to the search text; it ends the number, so a value such as 20 would not
  // match.
  EXPECT_NE(read_file(c.settings_file()).find("\"max_connections\": 2,"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // The file now holds valid settings from the first store, so this one is silent and leaves the
  // copy set aside alone. Moving the file aside on each store would overwrite the user's text with
  // the program's own.
  ASSERT_EQ(c.call("set_settings", R"({"settings":[5,3]})"), "ok:null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(aside), typo);
  EXPECT_NE(read_file(c.settings_file()).find("\"max_connections\": 5,"), std::string::npos);
}

// The server is declared before the fixture and so outlives it: a transfer still running when the
// test ends has its server until the manager is gone.
TEST(CommandDispatch, StartDownloadAnswersTheNewIdOfARegisteredDownload) {
  testing::HttpTestServer server;
  Commands c;
  const std::string answer =
      c.call("start_download", R"({"meta":{"url":")" + server.url("/files/one.bin?size=3000") + R"(","segments":2}})");
  // Must hold before going on, since the next line cuts off "ok:" and parses the rest as a JSON
  // string.
  ASSERT_EQ(answer.rfind("ok:\"", 0), 0u) << answer;
  const std::string id = nlohmann::json::parse(answer.substr(3)).get<std::string>();
  auto task = c.manager().find_task(id);
  ASSERT_TRUE(task);
  // The name comes from the last part of the URL's path; the query "?size=3000" is not part of it.
  EXPECT_EQ(task->filename, "one.bin");
  EXPECT_EQ(task->segments, 2u);
}

}  // namespace
}  // namespace quilvo
