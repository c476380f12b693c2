#pragma once
// The application behind the window: start-up, the command layer and the exit save, put behind the
// shell's backend interface. The shell never sees the engine; this is the one place the two meet.
#include <memory>
#include <optional>
#include <string>

#include "shell/shell_backend.h"
#include "startup/startup.h"

namespace quilvo {

class CommandContext;

class AppBackend final : public shell::ShellBackend {
 public:
  // `options.events` is ignored: events go to the sink the shell attaches.
  explicit AppBackend(StartupOptions options = {});
  ~AppBackend() override;

  // Starts the program (start_application): settings, history, the manager, and the jobs that bring
  // the saved downloads back, whose events go to `sink` from then on.
  void attach_events(EventSink& sink) override;
  bool invoke(const std::string& command, std::string args_json, shell::CommandReply reply) override;
  void window_ready() override {}
  void exit_save() override;

  // None before attach_events.
  Application* application() noexcept { return app_.get(); }

 private:
  StartupOptions options_;
  std::unique_ptr<Application> app_;
  // Declared after app_: destroyed first, so every command thread ends before the manager goes.
  std::unique_ptr<CommandContext> commands_;
};

}  // namespace quilvo
