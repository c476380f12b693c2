/*
 * Records what the engine reports to its event sink and its persistence, so that tests can inspect
 * it or wait for it. The sink parses and stores each event, then wakes waiters, which search the
 * stored list. The persistence sends its save and history calls through record(), which can also
 * block the caller: hold() arms one call, wait_held() tells when it has arrived and release() lets
 * it go on.
 */
#include "support/recording_sink.h"

#include "downloader/download_state.h"

namespace quilvo::testing {

void RecordingEventSink::emit(std::string_view name, std::string payload) {
  // With exceptions off, text that is not JSON becomes a discarded value instead of throwing into
  // the engine. It is stored all the same, so a predicate should check is_object() first.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(name), std::move(j));
  }
  cv_.notify_all();
}

std::vector<nlohmann::json> RecordingEventSink::updates() const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [n, j] : events_)
    if (n == "download-updated") out.push_back(j);
  return out;
}

std::vector<nlohmann::json> RecordingEventSink::updates_for(const std::string& id) const {
  std::vector<nlohmann::json> out;
  // updates() locks mu_ itself and returns a copy, so this loop must not hold the mutex.
  for (auto& j : updates())
    if (j.is_object() && j.value("id", "") == id) out.push_back(j);
  return out;
}

std::optional<nlohmann::json> RecordingEventSink::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Kept across wake-ups so that each event is tested once: after three events the next wake-up
  // starts at index 3. This relies on events_ only growing. pred runs with mu_ held and must not
  // call back into this sink.
  std::size_t seen = 0;
  std::optional<nlohmann::json> hit;
  cv_.wait_for(lk, timeout, [&] {
    for (; seen < events_.size(); ++seen) {
      const auto& [n, j] = events_[seen];
      if (n == "download-updated" && pred(j)) {
        hit = j;
        return true;
      }
    }
    return false;
  });
  return hit;
}

std::optional<nlohmann::json> RecordingEventSink::wait_for_state(const std::string& id, const std::string& state,
                                                                 std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const nlohmann::json& j) {
        return j.is_object() && j.value("id", "") == id && j.value("state", "") == state;
      },
      timeout);
}

void RecordingPersistence::record(const char* what, quilvo::DownloadTask& task) {
  const auto state = std::string(quilvo::state_name(task.get_state()));
  std::unique_lock lk(mu_);
  calls_.push_back({what, task.id, state});
  if (!hold_ || hold_->what != what || hold_->state != state) return;
  // Disarmed at once, so only one call is held and later matching ones pass.
  hold_.reset();
  holding_ = true;
  cv_.notify_all();
  // Waiting gives up mu_, so calls(), release() and records from other threads still work
  // meanwhile.
  cv_.wait(lk, [&] { return released_; });
  holding_ = false;
}

void RecordingPersistence::hold(std::string what, std::string state) {
  std::lock_guard lk(mu_);
  hold_ = Call{std::move(what), {}, std::move(state)};
  // Clears an earlier release(), which would otherwise let the newly held call through at once.
  released_ = false;
}

bool RecordingPersistence::wait_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return holding_; });
}

void RecordingPersistence::release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void RecordingPersistence::save_task_state(quilvo::DownloadTask& task) { record("save_task_state", task); }
void RecordingPersistence::save_sidecar(quilvo::DownloadTask& task) { record("save_sidecar", task); }
void RecordingPersistence::append_history(quilvo::DownloadManager&, quilvo::DownloadTask& task) {
  record("append_history", task);
}

std::vector<RecordingPersistence::Call> RecordingPersistence::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace quilvo::testing
