// The program's entry: open the display, make sure no other copy runs on the same data folder, then
// the window with the page over the application (start-up, commands, exit save).
#include <cstdio>
#include <cstdlib>

#if QUILVO_HAVE_SHELL
#include "app/app_backend.h"
#include "lib/instance_lock.h"
#include "lib/stack_overflow_report.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread gets the reporter's alternate stack.
  quilvo::install_stack_overflow_reporter();
  quilvo::shell::require_display(argc, argv);
  const std::filesystem::path home = quilvo::home_folder(std::getenv("HOME"));
  const std::filesystem::path data = quilvo::data_folder(home);
  // Lives until the process ends: the window's way out is _Exit, never a return from here.
  static const quilvo::InstanceLock lock = quilvo::InstanceLock::acquire(data);
  switch (lock.outcome()) {
    case quilvo::InstanceLock::Outcome::Held:
      break;
    case quilvo::InstanceLock::Outcome::HeldByOther:
      std::fprintf(stderr,
                   "Quilvo Download Manager ya está abierto con la carpeta de datos %s; "
                   "esta copia se cierra sin tocar sus descargas.\n",
                   data.c_str());
      return 0;
    case quilvo::InstanceLock::Outcome::Unavailable:
      // Nothing can be saved there either; the program still runs, as it would without the lock.
      std::fprintf(stderr, "Quilvo Download Manager: no se pudo bloquear la carpeta de datos %s: %s\n",
                   data.c_str(), lock.reason().c_str());
      break;
  }
  quilvo::StartupOptions options;
  options.home = home;
  static quilvo::AppBackend backend(std::move(options));
  quilvo::shell::run_main_window(backend);
}

#else

int main() {
  std::puts("Quilvo Download Manager: the window is not built yet; the engine and its tests are.");
  return 0;
}

#endif
