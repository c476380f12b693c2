// The program's entry: open the display, make sure no other copy runs on the same data folder (a
// second start brings the running copy's window to the front instead), then the window with the page
// over the application (start-up, commands, exit save).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if QUILVO_HAVE_SHELL
#include "downloader/heap_memory.h"
#include "shell/shell.h"
#include "startup/descriptor_limit.h"
#include "startup/instance_lock.h"
#include "startup/instance_socket.h"
#include "startup/stack_overflow_report.h"
#include "window_backend/app_backend.h"
#include "window_backend/show_requests.h"

namespace {

using namespace std::chrono_literals;

// How long a later start waits for the running copy's answer: that copy may still be starting, or
// saving on its way out.
constexpr auto kShowAnswerTimeout = 10s;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread gets the reporter's alternate stack.
  quilvo::install_stack_overflow_reporter();
  quilvo::limit_heap_arenas();
  quilvo::raise_open_file_limit();
  quilvo::shell::require_display(argc, argv);
  const std::filesystem::path home = quilvo::home_folder(std::getenv("HOME"));
  const std::filesystem::path data = quilvo::data_folder(home);
  // Before the lock, which would already make a file there.
  if (const quilvo::Result<quilvo::Unit> ours = quilvo::claim_data_folder(data, ::geteuid()); !ours.ok()) {
    std::fprintf(stderr, "Quilvo Download Manager: %s\n", ours.error().c_str());
    quilvo::shell::show_start_error(ours.error());
    return 1;
  }
  // Lives until the process ends: the window's way out is _Exit, never a return from here.
  static const quilvo::InstanceLock lock = quilvo::InstanceLock::acquire(data);
  quilvo::Fd later_starts;
  switch (lock.outcome()) {
    case quilvo::InstanceLock::Outcome::Held: {
      // Right away, so a start moments after this one already finds the socket (its request waits
      // in the queue until the window exists and the main loop runs).
      quilvo::Result<quilvo::Fd> listener = quilvo::listen_for_later_starts(data);
      if (listener.ok()) {
        later_starts = std::move(*listener);
      } else {
        std::fprintf(stderr, "Quilvo Download Manager: otra copia no podrá traer esta ventana al frente: %s\n",
                     listener.error().c_str());
      }
      break;
    }
    case quilvo::InstanceLock::Outcome::HeldByOther:
      switch (quilvo::ask_running_copy_to_show(data, quilvo::shell::startup_token(), kShowAnswerTimeout)) {
        case quilvo::AskOutcome::Shown: return 0;
        case quilvo::AskOutcome::NobodyListens:
        case quilvo::AskOutcome::NoAnswer:
          // A copy without a window (quilvo-headless), or one too busy to answer.
          std::fprintf(stderr,
                       "Quilvo Download Manager ya está abierto con la carpeta de datos %s; "
                       "esta copia se cierra sin tocar sus descargas.\n",
                       data.c_str());
          return 0;
      }
      return 0;
    case quilvo::InstanceLock::Outcome::Unavailable:
      // Nothing can be saved there either; the program still runs, as it would without the lock.
      std::fprintf(stderr, "Quilvo Download Manager: no se pudo bloquear la carpeta de datos %s: %s\n", data.c_str(),
                   lock.reason().c_str());
      break;
  }
  quilvo::StartupOptions options;
  options.home = home;
  static quilvo::AppBackend backend(std::move(options));
  quilvo::shell::run_main_window(backend, [&](quilvo::shell::Shell& shell) {
    if (!later_starts.valid()) return;
    quilvo::serve_show_requests(std::move(later_starts), [&shell](const std::string& token) {
      return quilvo::shell::present_window(shell.window(), token);
    });
  });
}

#else

int main() {
  std::puts("Quilvo Download Manager: the window is not built yet; the engine and its tests are.");
  return 0;
}

#endif
