// The process's life once the display is open: the window, the signals that mean "close", the set-up
// hook, the main loop, and the end.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/callback_guard.h"
#include "shell/shell.h"

namespace quilvo::shell {

namespace {

std::string g_startup_token;

}  // namespace

const std::string& startup_token() { return g_startup_token; }

void require_display(int& argc, char**& argv) {
  // GTK takes DESKTOP_STARTUP_ID out of the environment when it opens the display.
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      g_startup_token = value;
      break;
    }
  }
  g_set_prgname(kProgramName);
  g_set_application_name(kWindowTitle);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(
        "Quilvo Download Manager: no graphical display is available (DISPLAY or WAYLAND_DISPLAY); "
        "the window cannot open\n",
        stderr);
    std::fflush(nullptr);
    _Exit(101);
  }
}

void show_start_error(const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             "Quilvo Download Manager no se puede abrir");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cerrar", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  // Before any main loop runs, so the dialog's own loop serves nothing else.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void run_main_window(ShellBackend& backend, const std::function<void(Shell&)>& on_window) {
  // Never destroyed: the process ends below with _Exit while the backend's threads may still run.
  auto* shell = new Shell(backend);
  if (on_window) on_window(*shell);
  // A logout (SIGHUP), a service stop (SIGTERM) and Ctrl-C (SIGINT) close the window like its button.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          guard_callback("closing on a signal", [&] { static_cast<Shell*>(data)->request_close(); });
          return G_SOURCE_CONTINUE;
        },
        shell);
  }
  g_idle_add(
      [](gpointer data) -> gboolean {
        guard_callback("starting the backend", [&] { static_cast<ShellBackend*>(data)->window_ready(); });
        return G_SOURCE_REMOVE;
      },
      &backend);

  gtk_main();

  guard_callback("saving at exit", [&] { backend.exit_save(); });
  shell->store_clipboard_before_exit();
  std::fflush(nullptr);
  _Exit(0);
}

}  // namespace quilvo::shell
