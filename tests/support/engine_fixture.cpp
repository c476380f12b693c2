/*
 * Wires a DownloadManager to a temporary home folder and to two recording objects, then lets a
 * test drive it by download id. The fixture shares the event sink and the persistence object with
 * the manager, so a test observes a download through the updates recorded there. Adding gives an
 * id, which the other calls turn back into a task. The waiting helpers exist both as free
 * functions and as members, and the members forward to the free ones.
 */
#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace quilvo::testing {

std::string describe(const TransferOutcome& outcome) {
  switch (outcome.kind) {
    case TransferOutcome::Kind::Finished: return "finished";
    case TransferOutcome::Kind::Stopped: return "stopped";
    case TransferOutcome::Kind::Failed: return "failed: " + outcome.error;
    case TransferOutcome::Kind::FileChanged: return "file changed: " + outcome.error;
  }
  // Reached only when kind holds a value outside the listed enumerators; it is then reported like
  // a failure.
  return "failed: " + outcome.error;
}

EngineFixture::EngineFixture(AppSettings settings, TlsTrust trust, std::chrono::milliseconds stall_timeout,
                             ThreadStarter start_thread) {
  ManagerOptions o;
  o.home_dir = home_.path();
  o.download_dir = home_ / "Downloads";
  o.data_dir = home_ / ".quilvo-downloads";
  o.settings = std::move(settings);
  o.events = events_;
  o.persistence = persistence_;
  o.trust = std::move(trust);
  o.stall_timeout = stall_timeout;
  // An empty starter is not passed on, so the default of ManagerOptions stays in force.
  if (start_thread) o.start_thread = std::move(start_thread);
  manager_ = std::make_unique<DownloadManager>(std::move(o));
}

EngineFixture::~EngineFixture() {
  persistence_->release();  // a run held by a failed test must not keep the teardown waiting
  manager_.reset();
}

std::string EngineFixture::add(NewDownloadMeta meta) {
  auto r = add_download(*manager_, meta);
  // A refusal is recorded without ending the test, so the caller goes on with an empty id.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

std::string EngineFixture::add(const std::string& url, std::uint64_t segments) {
  NewDownloadMeta m;
  m.url = url;
  m.segments = segments;
  return add(std::move(m));
}

std::shared_ptr<DownloadTask> EngineFixture::task(const std::string& id) { return manager_->find_task(id); }

void request_stop(DownloadTask& task, StopReason reason) { task.ask_to_stop(reason); }

void EngineFixture::request_stop(const std::string& id, StopReason reason) {
  auto t = task(id);
  // ASSERT_TRUE leaves the function with a plain return, which works here because the function
  // returns void.
  ASSERT_TRUE(t);
  // The qualification is needed: inside the class the member of the same name hides the free
  // function.
  testing::request_stop(*t, reason);
}

nlohmann::json EngineFixture::wait_update(const std::string& id, const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout) {
  // The id is compared first, so pred sees only this download's updates; one without an id
  // compares as "" instead of throwing.
  auto hit = events_->wait_for([&](const nlohmann::json& j) { return j.value("id", "") == id && pred(j); }, timeout);
  EXPECT_TRUE(hit) << "no matching update for " << id;
  return hit.value_or(nlohmann::json::object());
}

bool wait_run_end(const DownloadTask& task, std::chrono::milliseconds timeout) {
  auto run = latest_run(task);
  // A task that has no run yet counts as ended, so this returns true at once.
  return !run || run->wait_for(timeout);
}

bool EngineFixture::wait_run_end(const std::string& id, std::chrono::milliseconds timeout) {
  auto t = task(id);
  // An unknown id gives false, just as a time-out does.
  return t && testing::wait_run_end(*t, timeout);
}

nlohmann::json EngineFixture::wait_end(const std::string& id, const std::string& state,
                                       std::chrono::milliseconds timeout) {
  return testing::wait_end(*events_, *manager_, id, state, timeout);
}

nlohmann::json wait_end(const RecordingEventSink& events, DownloadManager& manager, const std::string& id,
                        const std::string& state, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looked up once and held through the loop. An unknown id leaves this null, so the loop can end
  // only at the deadline.
  const auto task = manager.find_task(id);
  // A run's last event is one of its closing steps; wait for the run to have returned as well.
  for (;;) {
    // Waiting in 50 ms slices brings control back to the deadline test below. That test follows
    // both waits, so even a zero timeout gets one full try, and the call can overrun its timeout
    // by about 100 ms.
    auto hit = events.wait_for_state(id, state, std::chrono::milliseconds(50));
    if (hit && task && wait_run_end(*task, std::chrono::milliseconds(50))) {
      // The state's events are all in: take the newest one.
      auto all = events.updates_for(id);
      // Searched from the back because a download can reach the same state in several runs: with
      // states A, B, A, B and a wait for B, the fourth update is returned, not the second.
      for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->value("state", "") == state) return *it;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      auto all = events.updates_for(id);
      ADD_FAILURE() << "download " << id << " did not end '" << state
                    << "'; last update: " << (all.empty() ? std::string("none") : all.back().dump());
      return nlohmann::json::object();
    }
  }
}

}  // namespace quilvo::testing
