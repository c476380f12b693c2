#pragma once
// The shell's own commands that the page is granted: clipboard text, the file and folder picker, the
// taskbar progress and the window-drag region. All run on the main thread, none blocks and none runs
// a nested main loop: the answers come back through the CommandReply when GTK is done.
#include <gtk/gtk.h>

#include "shell/command_args.h"
#include "shell/shell_backend.h"

namespace quilvo::shell {

class PageClipboard {
 public:
  // `{ text }` -> null.
  void write_text(const CommandArgs& args, const CommandReply& reply);
  // -> the clipboard's text, or null when it holds no text. Asynchronous (the owner may be another
  // program).
  void read_text(const CommandReply& reply);
  // Hands text we still own to a clipboard manager, when one runs, so it outlives the process. May
  // wait in a short nested loop, so it is for the very end only (after the last save).
  void store_before_exit();

 private:
  bool wrote_text_ = false;
};

// `{ options: { directory, multiple, title, defaultPath, canCreateDirectories } }` -> the chosen path,
// a list of paths when `multiple`, or null when cancelled. GTK's own chooser (or the desktop's portal),
// modal to `parent`, answered from its response signal.
void open_file_dialog(GtkWindow* parent, const CommandArgs& args, const CommandReply& reply);

// `{ state, percent }` -> null. Shown through the desktop's launcher-entry signal on the session bus
// (docks and task managers that follow it draw the bar); where there is no bus or nobody listens it
// changes nothing and still succeeds. `state` is one of "none", "normal", "indeterminate", "paused",
// "error"; `percent` a number, kept within 0 to 100.
class TaskbarProgress {
 public:
  TaskbarProgress() = default;
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;
  ~TaskbarProgress();
  void set(const CommandArgs& args, const CommandReply& reply);

 private:
  GDBusConnection* session_bus();
  GDBusConnection* bus_ = nullptr;
  bool bus_tried_ = false;
};

// The drag region: moves the window with the pointer while the primary button is still down (a press
// already released starts nothing), and the double press toggles maximisation. Both answer null.
void start_window_drag(GtkWindow* window, const CommandReply& reply);
void toggle_maximized(GtkWindow* window, const CommandReply& reply);

}  // namespace quilvo::shell
