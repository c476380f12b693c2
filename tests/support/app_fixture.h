#pragma once
// The program started as the window starts it (start_application) over a throwaway home folder, with its
// events recorded, for tests of the commands on real files, records and history.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "downloader/records.h"
#include "startup/startup.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace quilvo::testing {

class AppFixture {
 public:
  // Starts the program and waits until its start-up jobs have registered what they found; whatever
  // `prepare` writes into the home folder beforehand (a history file, records) is there at start.
  explicit AppFixture(const std::function<void(const TempDir& home)>& prepare = {});

  Application& app() { return *app_; }
  DownloadManager& manager() { return app_->manager(); }
  RecordingEventSink& events() { return *events_; }
  const TempDir& home() const { return home_; }
  std::filesystem::path data() const { return home_ / ".quilvo-downloads"; }
  std::filesystem::path downloads() const { return home_ / "Downloads"; }

  // Adds a download and fails the test when it is refused.
  std::string add(const NewDownloadMeta& meta);
  // The download's last event of a run that ended in `state`, once that run's closing steps are done.
  nlohmann::json wait_end(const std::string& id, const std::string& state,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Stops the download's run as the pause command does and waits until it has ended paused.
  void pause(const std::string& id);

 private:
  TempDir home_{"quilvo-home"};
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::unique_ptr<Application> app_;
};

}  // namespace quilvo::testing
