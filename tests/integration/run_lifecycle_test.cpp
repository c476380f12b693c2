// The life of a download's runs through the engine: one run at a time, whatever the timing of the
// resumes, pauses and shutdown that reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "downloader/add_download.h"
#include "support/all.h"
#include "support/engine_fixture.h"
#include "support/thread_gate.h"

namespace quilvo {
namespace {

using testing::EngineFixture;
using testing::HttpTestServer;
using namespace std::chrono_literals;

// Busy-waits for `gap`: a sleep would round a few microseconds up to the scheduler's tick.
void spin_for(std::chrono::microseconds gap) {
  const auto until = std::chrono::steady_clock::now() + gap;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(RunLifecycle, TwoQuickResumesLeaveOneRunThatAPauseStops) {
  HttpTestServer server;
  EngineFixture eng;
  // A server that sends a little and then nothing: a run nobody can stop would stay for ever.
  const std::string id = eng.add(server.url("/s.bin?size=50000000&stall=1000"), 1);
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"] == 1000; });
  eng.request_stop(id, StopReason::Pause);
  ASSERT_TRUE(eng.wait_run_end(id, 10s));

  std::mt19937 random(20250801);
  std::uniform_int_distribution<int> gap_us(0, 600);
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(resume_task(eng.manager(), id).ok());
    spin_for(std::chrono::microseconds(gap_us(random)));
    ASSERT_TRUE(resume_task(eng.manager(), id).ok());
    eng.request_stop(id, StopReason::Pause);
    ASSERT_TRUE(eng.wait_run_end(id, 10s)) << "a run outlived its pause in round " << round;
    ASSERT_EQ(eng.task(id)->get_state(), DownloadState::Paused) << "round " << round;
  }

  // A run on the silent server still stops when the program shuts down.
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  const auto t0 = std::chrono::steady_clock::now();
  eng.manager().shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(RunLifecycle, AResumedRunWaitsForThePreviousRunsClosingSteps) {
  HttpTestServer server;
  EngineFixture eng;
  server.set("k", {{"rate", "200000"}});
  const std::string id = eng.add(server.url("/c.bin?size=600000&key=k"), 1);
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 0; });

  // The paused run is held inside its closing save while the download is resumed.
  eng.persistence().hold("save_task_state", "paused");
  eng.request_stop(id, StopReason::Pause);
  ASSERT_TRUE(eng.persistence().wait_held(10s));
  server.set("k", {{"rate", ""}});
  const std::size_t before = eng.events().updates_for(id).size();
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  auto started = [&, seen = std::size_t{0}](const nlohmann::json& j) mutable {
    return j.value("id", "") == id && ++seen > before && j["state"] == "running";
  };
  // The new run may not start while the old one still saves, reports and writes its history.
  EXPECT_FALSE(eng.events().wait_for(started, 1s)) << "the resumed run started beside the closing one";
  eng.persistence().release();
  eng.wait_end(id, "completed");

  std::vector<std::string> calls;
  for (auto& c : eng.persistence().calls()) calls.push_back(c.what + ":" + c.state);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"save_task_state:queued", "append_history:queued", "save_task_state:paused",
                                      "append_history:paused", "save_sidecar:completed", "save_task_state:completed",
                                      "append_history:completed"}));
}

// A system out of threads for the starts numbered in `refused` (1 is the first thread the engine
// asks for), refusing them as std::thread does.
ThreadStarter refusing(std::set<int> refused) {
  return [count = std::make_shared<std::atomic<int>>(0), refused](std::function<void()> fn) {
    if (refused.count(++*count) != 0) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(fn));
  };
}

TEST(RunLifecycle, ARunWithoutAThreadFailsAndSaysWhy) {
  HttpTestServer server;
  // Each run asks for its own thread, then one for its progress sampler.
  EngineFixture eng({}, {}, kDefaultStallTimeout, refusing({1, 2, 4}));
  const std::string why =
      "la descarga se interrumpió: " + std::make_error_code(std::errc::resource_unavailable_try_again).message();
  const std::string id = eng.add(server.url("/t.bin?size=1000"), 1);
  auto added = eng.wait_end(id, "failed", 10s);  // no thread for the first run
  EXPECT_EQ(added["error"], why);
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  auto resumed = eng.wait_end(id, "failed", 10s);  // none for the resumed one
  EXPECT_EQ(resumed["error"], why);
  const std::size_t before = eng.events().updates_for(id).size();
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  ASSERT_TRUE(eng.wait_run_end(id, 10s));  // a thread for the run, none for its sampler
  auto sampled = eng.events().updates_for(id);
  ASSERT_GT(sampled.size(), before);
  EXPECT_EQ(sampled.back()["state"], "failed");
  EXPECT_EQ(sampled.back()["error"], why);
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  eng.wait_end(id, "completed", 10s);

  // Each failed run took the closing steps of any run: its records and its history.
  std::vector<std::string> calls;
  for (auto& c : eng.persistence().calls()) calls.push_back(c.what + ":" + c.state);
  EXPECT_EQ(calls, (std::vector<std::string>{"save_task_state:queued", "append_history:queued",      //
                                             "save_task_state:failed", "append_history:failed",      // the first run
                                             "save_task_state:failed", "append_history:failed",      // the first resume
                                             "save_task_state:failed", "append_history:failed",      // the second
                                             "save_sidecar:completed", "save_task_state:completed",  // the third
                                             "append_history:completed"}));
}

// Threads whose bodies wait at `gate` before they run: a run started through it has not entered yet.
ThreadStarter held_at(std::shared_ptr<testing::Gate> gate) {
  return [gate](std::function<void()> fn) {
    return std::thread([gate, fn = std::move(fn)] {
      gate->arrive_and_wait();
      fn();
    });
  };
}

TEST(RunLifecycle, AResumeBeforeTheFirstRunBeginsLeavesOneRun) {
  HttpTestServer server;
  auto gate = std::make_shared<testing::Gate>();
  constexpr std::uint64_t kSize = 2'000'000;
  EngineFixture eng({}, {}, kDefaultStallTimeout, held_at(gate));
  // Opened however the test ends, before the engine's shutdown joins the threads waiting at it.
  const std::unique_ptr<testing::Gate, void (*)(testing::Gate*)> open_at_end(gate.get(),
                                                                             [](testing::Gate* g) { g->open(); });

  // The addition is held between its registration and its first run, and a resume comes in there.
  eng.persistence().hold("append_history", "queued");
  auto adding = std::async(std::launch::async, [&] { return eng.add(server.url("/one.bin?size=2000000"), 1); });
  ASSERT_TRUE(eng.persistence().wait_held(10s));
  const std::string id = eng.persistence().calls().front().id;
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  eng.persistence().release();
  ASSERT_EQ(adding.get(), id);
  gate->open();

  const nlohmann::json end = eng.wait_end(id, "completed");
  EXPECT_EQ(end["received"], kSize);
  std::vector<std::string> gets;
  for (const auto& e : server.log()) gets.push_back(e["headers"].value("range", "(whole)"));
  // The probe's one byte, then the file once.
  EXPECT_EQ(gets, (std::vector<std::string>{"bytes=0-0", "(whole)"})) << server.log().dump();
}

}  // namespace
}  // namespace quilvo
