#include "window_backend/app_backend.h"

#include "commands/command_dispatch.h"

namespace quilvo {

namespace {

// The manager holds its sink by shared ownership; the shell's sink lives as long as the shell, which
// outlives the manager in the program (the process ends inside the shell's loop).
class ForwardingSink final : public EventSink {
 public:
  explicit ForwardingSink(EventSink& to) : to_(to) {}
  void emit(std::string_view name, std::string payload) override { to_.emit(name, std::move(payload)); }

 private:
  EventSink& to_;
};

}  // namespace

AppBackend::AppBackend(StartupOptions options) : options_(std::move(options)) {}

AppBackend::~AppBackend() {
  commands_.reset();
  app_.reset();
}

void AppBackend::attach_events(EventSink& sink) {
  if (app_) return;
  StartupOptions options = options_;
  options.events = std::make_shared<ForwardingSink>(sink);
  app_ = start_application(std::move(options));
  commands_ = std::make_unique<CommandContext>(*app_);
}

bool AppBackend::invoke(const std::string& command, std::string args_json, shell::CommandReply reply) {
  if (!commands_) return false;
  return invoke_handler(*commands_, command, std::move(args_json), [reply](bool ok, std::string text) {
    if (ok) {
      reply.resolve(std::move(text));
    } else {
      reply.reject(std::move(text));
    }
  });
}

void AppBackend::exit_save() {
  if (app_) app_->save_all_blocking();
}

}  // namespace quilvo
