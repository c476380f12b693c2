#pragma once
// Recording fakes of the engine's seams: the event sink and the persistence services.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/download_manager.h"

namespace quilvo::testing {

class RecordingEventSink final : public quilvo::EventSink {
 public:
  void emit(std::string_view name, std::string payload) override;

  // Every "download-updated" payload so far, parsed, in arrival order.
  std::vector<nlohmann::json> updates() const;
  std::vector<nlohmann::json> updates_for(const std::string& id) const;
  // Waits (bounded) until some update satisfies pred; returns it.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until the download reaches one of the final states, or paused.
  std::optional<nlohmann::json> wait_for_state(const std::string& id, const std::string& state,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class RecordingPersistence final : public quilvo::TaskPersistence {
 public:
  struct Call {
    std::string what;  // "save_task_state", "save_sidecar", "append_history"
    std::string id;
    std::string state;
  };
  void save_task_state(quilvo::DownloadTask& task) override;
  void save_sidecar(quilvo::DownloadTask& task) override;
  void append_history(quilvo::DownloadManager& manager, quilvo::DownloadTask& task) override;
  void remove_records(const quilvo::DownloadTask&, const quilvo::DeletableFiles&) override {}
  std::vector<Call> calls() const;

  // Makes the next call of `what` made while its download is in `state` wait (after it is recorded)
  // until release(), so a test can hold a run inside one of its steps.
  void hold(std::string what, std::string state);
  // Waits until the held call has been made; false when it was not within the timeout.
  bool wait_held(std::chrono::milliseconds timeout) const;
  void release();

 private:
  void record(const char* what, quilvo::DownloadTask& task);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<Call> hold_;  // the call to hold (its id unused)
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace quilvo::testing
