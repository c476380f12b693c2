// The program's entry: open the display, then the window with the page. The command dispatcher and
// the saved downloads are not wired in yet: until they are, every application command is answered
// with the shell's not-found error and there is nothing to save.
#include <cstdio>

#if QUILVO_HAVE_SHELL
#include "shell/shell.h"

namespace {

class UnwiredBackend final : public quilvo::shell::ShellBackend {
 public:
  bool invoke(const std::string&, std::string, quilvo::shell::CommandReply) override { return false; }
  void attach_events(quilvo::EventSink&) override {}
  void window_ready() override {}
  void exit_save() override {}
};

}  // namespace

int main(int argc, char** argv) {
  quilvo::shell::require_display(argc, argv);
  static UnwiredBackend backend;
  quilvo::shell::run_main_window(backend);
}

#else

int main() {
  std::puts("Quilvo Download Manager: the window is not built yet; the engine and its tests are.");
  return 0;
}

#endif
