#pragma once
// Driving the real window from inside the test process: turning the GTK main loop until something
// happens (always with a deadline), running script in the page and reading the result back, and
// asking the X server what the window looks like.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace quilvo::testing {

using namespace std::chrono_literals;

// Opens the display once per process (the test runs under tests/shell/with_display.sh). Fails the
// current test with a message naming the wrapper when there is no display.
bool open_test_display();

// Turns the main loop until `done` is true or `timeout` passes; true when `done` became true. The
// loop wakes at least every 20 ms, so conditions that change outside it (other processes, the X
// server) are seen too.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs `body` as the body of an async function in the page's own world and returns what it returns,
// passed through JSON. Throws std::runtime_error with WebKit's message when the script throws or
// the deadline passes.
nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 20s);

// The web view's current URI ("" when none).
std::string page_uri(WebKitWebView* view);

// True once the page has loaded with the bridge in place (window.quilvo and the in-shell class).
bool wait_for_page(WebKitWebView* view, std::chrono::milliseconds timeout = 30s);

// Waits until what the X server shows of the elements matching `selector` equals a fresh rendering
// of the page's current state (WebKit's own snapshot), so a screenshot shows the page as it is now
// and not a frame the compositor has not replaced yet. Only those elements are compared: icons and
// rounded corners are drawn slightly differently by the two paths, text is not. True when they
// matched before the deadline.
bool wait_until_screen_shows(WebKitWebView* view, const std::string& selector, std::chrono::milliseconds timeout = 15s);

// Runs an X tool (xwininfo, xprop, xdotool, wmctrl, import) and returns its stdout; throws
// std::runtime_error with its stderr when it fails.
std::string x_tool(std::vector<std::string> argv);

// Processes whose parent is this process and whose name starts with `name` ("WebKitWebProces").
std::vector<int> child_processes_named(const std::string& name);

}  // namespace quilvo::testing
