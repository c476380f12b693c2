#pragma once
// The application's window: GTK 3 with one WebKitGTK view showing the embedded page, the bridge to
// the backend, and the way out (close button, logout and termination signals all save first).
//
// Start-up order for a program:
//   require_display(argc, argv);        // before anything reads or writes saved files
//   ...build the backend...
//   run_main_window(backend);           // never returns
#include <functional>
#include <memory>
#include <string>

#include "shell/shell_backend.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quilvo::shell {

inline constexpr const char* kProgramName = "quilvo-download-manager";  // also WebKit's data folder name
inline constexpr const char* kWindowTitle = "Quilvo Download Manager";
inline constexpr int kWindowWidth = 1120;  // inner size at creation
inline constexpr int kWindowHeight = 780;
inline constexpr int kMinWindowWidth = 820;
inline constexpr int kMinWindowHeight = 560;

// Names the program (g_set_prgname, before GTK or WebKit read it) and opens the display. Without a
// usable display it says so on stderr and ends the process with exit code 101, having touched no file.
void require_display(int& argc, char**& argv);

// Tells the user why the program does not open: a modal error dialog with `text` (Spanish, as the
// start-up wrote it on standard error) and one button, shown until it is closed. For a refusal
// before the window exists; needs an open display (require_display). Blocks; main thread.
void show_start_error(const std::string& text);

// This start's startup-notification token (DESKTOP_STARTUP_ID, else XDG_ACTIVATION_TOKEN) as the
// environment held it before require_display, which hands it to GTK; "" when there was none. A
// later start passes it to the running copy, whose window then comes up as this launch's.
const std::string& startup_token();

// Brings the window to the front for a later start of the program: shown if it was hidden or
// minimised, raised and focused, with the launch's time when `token` (that start's startup_token())
// carries one, else the X server's present time; the launch's startup notification is completed.
// False, doing nothing, when `window` is null (already closed). Main thread.
bool present_window(GtkWindow* window, const std::string& token);

// The window "main" with the page. Needs an open display (require_display). Hands the backend its
// event sink and starts loading the page; shows the window centred. Main thread.
class Shell {
 public:
  explicit Shell(ShellBackend& backend);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Null once the window has been destroyed.
  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  // The same path as the window's close button: the backend's exit save runs, then the window is
  // destroyed and the GTK main loop (when one runs) quits. Nothing happens once the window is gone.
  void request_close();

  // Lets a clipboard manager keep text the page copied; for the very end of the process.
  void store_clipboard_before_exit();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Builds the Shell, hands it to `on_window` (when given; before the loop runs), routes SIGTERM, SIGINT
// and SIGHUP into request_close, calls the backend's window_ready once the loop runs, and runs the
// GTK main loop. When the loop ends (the window was
// closed) it runs the exit save a second time, flushes stdio and ends the process with _Exit(0), so no
// destructor races a thread that is still running. An exception escaping any callback ends the
// process with exit code 101 after a line on stderr.
[[noreturn]] void run_main_window(ShellBackend& backend, const std::function<void(Shell&)>& on_window = {});

}  // namespace quilvo::shell
