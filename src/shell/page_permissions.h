#pragma once
// Who may call what. The page is served on our own scheme and origin; only calls made while the web
// view shows that origin reach anything. The shell's own commands are granted one by one (exactly what
// the page uses); the application's commands go to the backend unchecked, which answers an unknown
// name itself. Pure: no GTK, no state.
#include <optional>
#include <string>
#include <string_view>

namespace quilvo::shell {

inline constexpr std::string_view kPageScheme = "quilvo";
inline constexpr std::string_view kPageOriginPrefix = "quilvo://app/";  // scheme, host and the path's "/"
inline constexpr std::string_view kStartPage = "quilvo://app/index.html";

// True when `uri` (as the web view reports it) is a page of our origin. Exact and case-sensitive:
// "quilvo://app.evil/", "quilvo://app@x/" and "QUILVO://app/" are other origins.
bool is_page_uri(std::string_view uri);

// The shell's own commands that the page is granted. The page calls the first three through
// quilvo.invoke; the bridge itself sends the others (quilvo.listen, quilvo.window.setProgress, the
// window-drag region).
enum class ShellCommand {
  ClipboardWriteText,
  ClipboardReadText,
  DialogOpen,
  EventListen,
  WindowSetProgress,
  WindowStartDrag,
  WindowToggleMaximize,
};

std::string_view shell_command_name(ShellCommand command);

enum class CallRoute {
  Shell,        // a granted shell command: the shell answers it
  Application,  // not a shell name: the backend's dispatcher decides (it may not know the name)
  Refused,      // another origin, or a shell command the page is not granted
};

struct CallDecision {
  CallRoute route;
  std::optional<ShellCommand> shell;  // set when route is Shell
};

// Decides one call from the page. `page_uri` is what the web view shows at the moment of the call.
// A name is a shell command when it starts with one of the shell's component prefixes
// ("clipboard_", "dialog_", "window_", "webview_", "event_", "app_", "menu_", "tray_", "path_",
// "image_", "resources_", "plugin:"); names compare exactly.
CallDecision decide_call(std::string_view page_uri, std::string_view command);

// The rejection texts the page reads.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed"
std::string not_found_text(std::string_view command);    // "Command {} not found"

}  // namespace quilvo::shell
