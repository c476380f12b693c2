// The page's first state as the shell serves it inside the document: asked of the backend with a
// bound, and written so that nothing in it can end its element.
#include "shell/first_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "page_driver.h"

namespace quilvo::shell {
namespace {

using namespace std::chrono_literals;
using quilvo::testing::spin_until;

// A backend whose every call is handled by `handle`, which returns what invoke returns.
class ScriptedBackend final : public ShellBackend {
 public:
  std::function<bool(const std::string& command, const CommandReply& reply)> handle;
  bool invoke(const std::string& command, std::string, CommandReply reply) override { return handle(command, reply); }
  void attach_events(EventSink&) override {}
  void window_ready() override {}
  void exit_save() override {}
};

struct Outcome {
  int calls = 0;
  std::optional<std::string> first;
};

Outcome ask(ShellBackend& backend, std::chrono::milliseconds wait) {
  Outcome out;
  ask_first_state(backend, wait, [&out](std::optional<std::string> first) {
    ++out.calls;
    out.first = std::move(first);
  });
  EXPECT_EQ(out.calls, 0) << "done ran inside the call";
  EXPECT_TRUE(spin_until([&] { return out.calls > 0; }, 10s)) << "done never ran";
  return out;
}

TEST(FirstState, BothAnswersComeTogetherAndAnythingElseGivesNone) {
  const std::string state = R"({"downloads":[{"id":"a","filename":"x.iso"}],"proxy":null})";
  const std::string interfaces = R"([{"name":"eth0","ips":["192.0.2.1"]}])";
  // A list too long to draw before the first paint: the page asks for it after.
  std::string long_state = R"({"downloads":[)";
  while (long_state.size() <= kFirstStateMaxBytes) long_state += R"({"id":"x","filename":"x.iso"},)";
  long_state += R"({"id":"y"}]})";
  enum class Way { Answer, AnswerLong, NotJson, NotJsonButFits, EndsInNul, Refuse, NotACommand };
  struct Row {
    const char* name;
    Way get_state;
    Way list_interfaces;
    bool given;
  };
  for (const Row row : {Row{"both answer", Way::Answer, Way::Answer, true},
                        Row{"the state is refused", Way::Refuse, Way::Answer, false},
                        Row{"the interfaces are no command", Way::Answer, Way::NotACommand, false},
                        Row{"the state is not JSON", Way::NotJson, Way::Answer, false},
                        // Not one JSON text, though the document's block made of it would be one.
                        Row{"the state is two members", Way::NotJsonButFits, Way::Answer, false},
                        Row{"the interfaces go on past a NUL", Way::Answer, Way::EndsInNul, false},
                        Row{"the state is too long", Way::AnswerLong, Way::Answer, false}}) {
    std::vector<std::thread> threads;
    ScriptedBackend backend;
    backend.handle = [&](const std::string& command, const CommandReply& reply) {
      const Way way = command == "get_state" ? row.get_state : row.list_interfaces;
      if (way == Way::NotACommand) return false;
      // From a thread of its own, as the backend's command threads answer.
      threads.emplace_back([&, way, reply, text = command == "get_state" ? state : interfaces] {
        if (way == Way::Refuse) reply.reject("descarga no encontrada");
        if (way == Way::NotJson) reply.resolve("{not json");
        if (way == Way::NotJsonButFits) reply.resolve(R"({},"extra":{})");
        if (way == Way::EndsInNul) reply.resolve(text + std::string(1, '\0') + "junk");
        if (way == Way::Answer) reply.resolve(text);
        if (way == Way::AnswerLong) reply.resolve(long_state);
      });
      return true;
    };
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = ask(backend, 60s);
    for (std::thread& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << row.name << ": waited for the bound";
    ASSERT_EQ(out.first.has_value(), row.given) << row.name;
    if (row.given) {
      EXPECT_EQ(nlohmann::json::parse(*out.first), nlohmann::json({{"state", nlohmann::json::parse(state)},
                                                                   {"interfaces", nlohmann::json::parse(interfaces)}}));
    }
    // A second answer or the deadline never calls again.
    spin_until([] { return false; }, 50ms);
    EXPECT_EQ(out.calls, 1) << row.name;
  }
}

TEST(FirstState, ABackendThatDoesNotAnswerInTimeGivesNoneAndItsLateAnswerIsDropped) {
  std::vector<CommandReply> kept;
  ScriptedBackend backend;
  backend.handle = [&](const std::string& command, const CommandReply& reply) {
    if (command == "list_interfaces") reply.resolve("[]");
    if (command == "get_state") kept.push_back(reply);
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  Outcome out;
  ask_first_state(backend, 100ms, [&out](std::optional<std::string> first) {
    ++out.calls;
    out.first = std::move(first);
  });
  ASSERT_TRUE(spin_until([&] { return out.calls > 0; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_FALSE(out.first.has_value());
  ASSERT_EQ(kept.size(), 1u);
  kept[0].resolve("{\"downloads\":[]}");
  spin_until([] { return false; }, 50ms);
  EXPECT_EQ(out.calls, 1);
}

// The state asked for while the web process starts goes to the next document, whether that document
// comes after the answer or before it; a later document (a reload) is served a state asked for then.
TEST(FirstState, TheEarlyAnswerGoesToTheNextDocumentOnlyAndALaterOneAsksAgain) {
  int states = 0;
  std::vector<CommandReply> held;  // get_state answers not given yet
  ScriptedBackend backend;
  backend.handle = [&](const std::string& command, const CommandReply& reply) {
    if (command == "list_interfaces") reply.resolve("[]");
    if (command == "get_state") {
      ++states;
      held.push_back(reply);
    }
    return true;
  };
  const auto answer = [&](int n) {
    ASSERT_FALSE(held.empty());
    held.front().resolve("{\"downloads\":[],\"n\":" + std::to_string(n) + "}");
    held.erase(held.begin());
  };
  const auto n_of = [](const std::optional<std::string>& first) {
    return first ? nlohmann::json::parse(*first)["state"]["n"].get<int>() : -1;
  };
  struct Served {
    int calls = 0;
    std::optional<std::string> first;
  };
  const auto serve = [](FirstStateSupply& supply, Served& out) {
    supply.serve([&out](std::optional<std::string> first) {
      ++out.calls;
      out.first = std::move(first);
    });
  };

  {  // The answer in before the document: served within the call.
    FirstStateSupply supply(backend, 10s);
    supply.ask_early();
    supply.ask_early();  // one early ask at a time
    EXPECT_EQ(states, 1);
    answer(1);
    spin_until([] { return false; }, 50ms);
    Served first;
    serve(supply, first);
    EXPECT_EQ(first.calls, 1) << "an answer already in is given at once";
    EXPECT_EQ(n_of(first.first), 1);
    EXPECT_EQ(states, 1) << "the document asked nothing more";

    Served later;
    serve(supply, later);
    EXPECT_EQ(states, 2) << "a later document asks afresh";
    answer(2);
    ASSERT_TRUE(spin_until([&] { return later.calls > 0; }, 10s));
    EXPECT_EQ(n_of(later.first), 2);
  }
  {  // The document before the answer: it waits for it, then gets it once.
    FirstStateSupply supply(backend, 10s);
    supply.ask_early();
    Served first;
    serve(supply, first);
    EXPECT_EQ(states, 3);
    spin_until([] { return false; }, 50ms);
    EXPECT_EQ(first.calls, 0);
    answer(3);
    ASSERT_TRUE(spin_until([&] { return first.calls > 0; }, 10s));
    EXPECT_EQ(n_of(first.first), 3);
    spin_until([] { return false; }, 50ms);
    EXPECT_EQ(first.calls, 1);
  }
  {  // An early ask unanswered within its bound: the document goes without, as it would have.
    FirstStateSupply supply(backend, 50ms);
    supply.ask_early();
    spin_until([] { return false; }, 100ms);
    Served first;
    serve(supply, first);
    ASSERT_TRUE(spin_until([&] { return first.calls > 0; }, 10s));
    EXPECT_FALSE(first.first.has_value());
    EXPECT_EQ(states, 4);
    answer(4);  // late: goes nowhere
    spin_until([] { return false; }, 50ms);
    EXPECT_EQ(first.calls, 1);
  }
}

TEST(FirstState, NothingInTheStateCanEndItsElement) {
  const std::string html = "<!doctype html><html><body><main>x</main><script>/*</body>*/</script></body></html>";
  const nlohmann::json state = {{"downloads", {{{"filename", "</script><script>alert(1)</script><!-- x --> <b>"}}}}};
  const std::string served = with_first_state(html, state.dump());
  const std::string opening = "<script type=\"application/json\" id=\"first-state\">";
  const std::size_t at = served.find(opening);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = served.find("</script>", at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(served.substr(end), "</script>\n</body></html>") << "the block goes before the last </body>";
  const std::string inside = served.substr(at + opening.size(), end - at - opening.size());
  EXPECT_EQ(inside.find('<'), std::string::npos) << inside;
  EXPECT_EQ(nlohmann::json::parse(inside), state) << "JSON reads \\u003c back as <";
  EXPECT_EQ(served.substr(0, at), html.substr(0, html.rfind("</body>")));

  EXPECT_EQ(with_first_state("<p>no body end</p>", state.dump()), "<p>no body end</p>");
}

}  // namespace
}  // namespace quilvo::shell
