// The window itself: the page it serves and under which policy, who may call it, where it may go,
// how it comes back from a crashed page, what the X server sees of it, and its close button.
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/temp_dir.h"
#include "window_fixture.h"
// After GoogleTest's headers: Xlib's macros (None, Bool) would change names in them.
#include <gdk/gdkx.h>

namespace quilvo::testing {
namespace {

// clang-format off
const std::vector<std::string> kApplicationCommands = {
    "start_download", "get_state", "list_interfaces", "pause_download", "resume_download", "cancel_download",
    "set_download_interfaces", "remove_download", "clear_finished", "set_proxy", "set_settings", "rehash_download",
    "take_auto_resume_notice", "reveal_in_finder", "compare_files", "get_history", "remove_history", "redownload"};
// clang-format on
// clang-format off
const std::vector<std::string> kGrantedShellCommands = {"clipboard_write_text", "clipboard_read_text", "dialog_open",
                                                        "event_listen", "window_set_progress", "window_start_drag",
                                                        "window_toggle_maximize"};
// clang-format on

TEST_F(ShellWindowTest, ServesTheEmbeddedPageUnderItsContentSecurityPolicy) {
  EXPECT_EQ(page_uri(view()), "quilvo://app/index.html");
  const nlohmann::json got = page(R"JS(
    const load = (tag, attrs) => new Promise((resolve) => {
      const el = document.createElement(tag);
      el.onload = () => resolve(tag === 'img' ? el.naturalWidth : 'loaded');
      el.onerror = () => resolve('error');
      Object.assign(el, attrs);
      document.body.appendChild(el);
    });
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(inline);
    const fetched = await fetch('quilvo://app/index.html').then(() => 'fetched', () => 'blocked');
    const frame = document.createElement('iframe');
    frame.src = 'quilvo://app/index.html';
    document.body.appendChild(frame);
    let evaluated = 'blocked';
    try { evaluated = eval('"ran"'); } catch (_) { /* refused */ }
    await new Promise((r) => setTimeout(r, 0));
    return {
      contentType: document.contentType,
      title: document.title,
      styled: getComputedStyle(document.body).backgroundColor,
      png: await load('img', { src: 'icon.png' }),
      svg: await load('img', { src: 'icon.svg' }),
      missing: await load('img', { src: 'favicon.ico' }),
      wrongCase: await load('img', { src: 'Icon.png' }),
      inlineRan: window.__inlineRan === true,
      fetched, evaluated,
      violations: [...new Set(violations)].sort(),
    };
  )JS");
  EXPECT_EQ(got["contentType"], "text/html");
  EXPECT_EQ(got["title"], "Quilvo Download Manager");
  EXPECT_NE(got["styled"], "rgba(0, 0, 0, 0)") << "styles.css applied";
  EXPECT_EQ(got["png"], 32);
  EXPECT_NE(got["svg"], "error");
  EXPECT_EQ(got["missing"], "error");
  EXPECT_EQ(got["wrongCase"], "error");
  EXPECT_EQ(got["inlineRan"], false);
  EXPECT_EQ(got["fetched"], "blocked");
  EXPECT_EQ(got["evaluated"], "blocked");
  // Inline script (script-src-elem), eval (script-src), fetch and the frame: each refused by the policy.
  EXPECT_EQ(got["violations"], nlohmann::json::parse(R"(["connect-src","frame-src","script-src","script-src-elem"])"));
}

// The navigation lock is switched off here so that another page can show in the view at all; what is
// tested is the check on each call, made against the origin the view shows.
TEST_F(ShellWindowTest, APageOfAnotherOriginHasEveryCommandRefused) {
  TempDir dir("quilvo-foreign");
  const std::string file_page =
      dir.write("foreign.html", "<!doctype html><title>foreign</title><p>file page</p>").string();
  // The shell's policy handler is the one connected without data.
  ASSERT_EQ(g_signal_handlers_disconnect_matched(
                view(), static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, nullptr),
            1u);

  std::vector<std::string> names = kApplicationCommands;
  names.insert(names.end(), kGrantedShellCommands.begin(), kGrantedShellCommands.end());
  names.push_back("no_such_command");
  for (const std::string& uri :
       {std::string("data:text/html,<title>foreign</title><p>data page</p>"), "file://" + file_page}) {
    webkit_web_view_load_uri(view(), uri.c_str());
    const std::string scheme = uri.substr(0, uri.find(':') + 1);
    ASSERT_TRUE(
        spin_until([&] { return page_uri(view()).starts_with(scheme) && !webkit_web_view_is_loading(view()); }, 20s))
        << uri << " shows " << page_uri(view());
    const std::size_t calls_before = backend_.calls().size();
    const nlohmann::json got = page("const names = " + nlohmann::json(names).dump() + R"JS(;
      const post = (name, args) => window.webkit.messageHandlers.quilvo.postMessage([name, args]);
      const out = {};
      for (const n of names) out[n] = await post(n, '{}').then((a) => a, (e) => 'threw ' + e);
      out.bridge = typeof window.quilvo === 'object'
        ? [await quilvo.invoke('get_state').then(() => 'resolved', (e) => e),
           await quilvo.listen('download-updated', () => {}).then(() => 'resolved', (e) => e),
           await quilvo.window.setProgress('normal', 5).then(() => 'resolved', (e) => e)]
        : 'no bridge';
      return out;
    )JS");
    for (const std::string& name : names) {
      EXPECT_EQ(got[name], "0Command " + name + " not allowed") << uri;
    }
    if (got["bridge"] != "no bridge") {
      EXPECT_EQ(got["bridge"],
                nlohmann::json::array({"Command get_state not allowed", "Command event_listen not allowed",
                                       "Command window_set_progress not allowed"}))
          << uri;
    }
    EXPECT_EQ(backend_.calls().size(), calls_before) << "nothing from " << uri << " reaches the backend";
  }
}

TEST_F(ShellWindowTest, NavigationNeverLeavesTheOwnOrigin) {
  // Every navigation request the view decides on, seen before the shell's own handler decides it.
  std::vector<std::string> requested;
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      decide, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        if (g_value_get_enum(&params[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
          auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
          static_cast<std::vector<std::string>*>(data)->push_back(
              webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        }
        return TRUE;
      },
      &requested, nullptr);
  std::vector<std::string> started;
  g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_STARTED) static_cast<std::vector<std::string>*>(data)->push_back(page_uri(v));
                   }),
                   &started);

  // From the page's script, and as a dropped file would come: a load asked of the view itself.
  struct Attempt {
    std::string target;
    bool from_page;
  };
  for (const Attempt& attempt :
       {Attempt{"data:text/html,<p>elsewhere</p>", true}, Attempt{"http://127.0.0.1:65531/", true},
        Attempt{"quilvo://other/index.html", true}, Attempt{"file:///etc/hostname", false},
        Attempt{"http://127.0.0.1:65531/dropped.html", false}}) {
    const std::string& target = attempt.target;
    if (attempt.from_page) {
      page("location.href = " + nlohmann::json(target).dump() + "; return null;");
    } else {
      webkit_web_view_load_uri(view(), target.c_str());
    }
    ASSERT_TRUE(
        spin_until([&] { return std::find(requested.begin(), requested.end(), target) != requested.end(); }, 10s))
        << target << " not among " << nlohmann::json(requested).dump();
    EXPECT_EQ(page("return location.href;"), "quilvo://app/index.html") << target;
    // The view still reports our page, so the page's calls still pass the origin check.
    EXPECT_EQ(page_uri(view()), "quilvo://app/index.html") << target;
    EXPECT_EQ(page("return quilvo.invoke('echo', { value: 'still ours' });"), "still ours") << target;
  }
  EXPECT_EQ(
      page("return window.open('quilvo://app/index.html') === null && window.open('http://127.0.0.1:9/') === null;"),
      true)
      << "no new windows";
  EXPECT_TRUE(started.empty()) << started.front();
  EXPECT_EQ(page("return document.body.classList.contains('in-shell');"), true);
  g_signal_remove_emission_hook(decide, hook);

  // Developer tools are a debug build's only.
  WebKitSettings* settings = webkit_web_view_get_settings(view());
#ifdef NDEBUG
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
#else
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
#endif
}

TEST_F(ShellWindowTest, ACrashedPageIsLoadedAgainAndSyncsItself) {
  const std::size_t states_before = backend_.count_calls("get_state");
  const std::vector<int> web_processes = child_processes_named("WebKitWebProces");
  ASSERT_FALSE(web_processes.empty()) << "no web process found among this process's children";
  for (int pid : web_processes) ::kill(pid, SIGKILL);
  ASSERT_TRUE(spin_until([&] { return backend_.count_calls("get_state") > states_before; }, 30s))
      << "the page did not come back and ask for the state";
  EXPECT_TRUE(wait_for_page(view()));
  EXPECT_EQ(page("return quilvo.invoke('echo', { value: 'back' });"), "back");
}

// The share of the window's pixels, as the X server holds them, that are exactly this colour.
double share_of_colour(GtkWindow* window, guint32 rgb) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!shot) return 0;
  const int w = gdk_pixbuf_get_width(shot);
  const int h = gdk_pixbuf_get_height(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  std::size_t same = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + std::ptrdiff_t(y) * gdk_pixbuf_get_rowstride(shot) + std::ptrdiff_t(x) * channels;
      same += (guint32(p[0]) << 16 | guint32(p[1]) << 8 | p[2]) == rgb;
    }
  }
  g_object_unref(shot);
  return double(same) / double(std::max(1, w * h));
}

// From the moment the window is mapped until the web process paints, it shows the page's own
// background: never black, the GTK theme's colour or WebKit's white. Two moments are held still to
// see for certain: before GTK's first paint (the main loop has not run yet, so the display server
// fills the window itself), and after it with the web process stopped.
TEST(ShellFirstFrame, TheWindowShowsThePageBackgroundBeforeThePagePaints) {
  ASSERT_TRUE(open_test_display());
  FakeBackend backend;
  auto shell = std::make_unique<shell::Shell>(backend);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(shell->window()));
  gdk_display_flush(gdk_window_get_display(gdk_window));
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gdk_window));
  bool viewable = false;
  for (int look = 0; look < 500 && !viewable; ++look) {  // each look is an xwininfo run: several ms
    viewable = x_tool({"xwininfo", "-id", xid}).find("Map State: IsViewable") != std::string::npos;
  }
  ASSERT_TRUE(viewable) << "the window manager never mapped the window";
  EXPECT_EQ(share_of_colour(shell->window(), 0x0a0a0a), 1.0) << "before GTK's first paint";

  int painted = 0;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(shell->window()));
  ASSERT_NE(clock, nullptr);
  const gulong after_paint = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) { ++*static_cast<int*>(data); }), &painted);
  std::vector<int> held;
  ASSERT_TRUE(spin_until([&] { return !(held = child_processes_named("WebKitWebProces")).empty(); }, 20s))
      << "no web process started";
  for (int pid : held) ::kill(pid, SIGSTOP);
  const bool shown =
      spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())) && painted >= 1; }, 15s);
  const double share = shown ? share_of_colour(shell->window(), 0x0a0a0a) : 0;
  g_signal_handler_disconnect(clock, after_paint);
  EXPECT_EQ(webkit_web_view_is_loading(shell->web_view()), TRUE) << "the page was still on its way";
  for (int pid : held) ::kill(pid, SIGCONT);
  ASSERT_TRUE(shown) << "the window never painted";
  EXPECT_EQ(share, 1.0) << "after GTK's first paint, before the page's";

  // And it is the page's own colour, as styles.css gives it once the page is there.
  ASSERT_TRUE(wait_for_page(shell->web_view()));
  // The view, mapped only once a document commits, is on the screen with the page.
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->web_view())) == TRUE; }, 15s));
  const nlohmann::json page_rgb = run_in_page(shell->web_view(), R"JS(
    const c = document.createElement('canvas').getContext('2d');
    c.fillStyle = getComputedStyle(document.body).backgroundColor;
    c.fillRect(0, 0, 1, 1);
    return Array.from(c.getImageData(0, 0, 1, 1).data);)JS");
  GdkRGBA view_rgba{};
  webkit_web_view_get_background_color(shell->web_view(), &view_rgba);
  EXPECT_EQ(page_rgb, nlohmann::json::array({int(view_rgba.red * 255 + 0.5), int(view_rgba.green * 255 + 0.5),
                                             int(view_rgba.blue * 255 + 0.5), 255}));
  backend.join_workers();
}

// The view is mapped after the window; the keyboard still reaches the page from the start, without a
// click: the first Tab moves into the page's controls.
TEST_F(ShellWindowTest, TheKeyboardReachesThePageWithoutAClick) {
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view())) == TRUE; }, 15s));
  EXPECT_TRUE(spin_until([&] { return gtk_widget_has_focus(GTK_WIDGET(view())) == TRUE; }, 15s))
      << "the window's focus is not on the page";
  EXPECT_EQ(page("return document.activeElement === document.body;"), true);
  x_tool({"xdotool", "key", "Tab"});
  EXPECT_TRUE(spin_until([&] { return page("return document.activeElement !== document.body;") == true; }, 10s))
      << "a Tab pressed on the window never reached the page";
}

struct XWindow {
  int x = 0, y = 0, width = 0, height = 0;
};

XWindow x_geometry() {
  const std::string out = x_tool({"xwininfo", "-name", shell::kWindowTitle});
  const auto number = [&](const char* label) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(std::string(label) + ":\\s+(-?\\d+)"))) throw std::runtime_error(out);
    return std::stoi(m[1]);
  };
  return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

TEST_F(ShellWindowTest, TheXServerSeesTitleSizeMinimumAndIcon) {
  // Mapped and placed by the window manager.
  XWindow at;
  ASSERT_TRUE(spin_until(
      [&] {
        try {
          at = x_geometry();
          return at.width == shell::kWindowWidth && at.height == shell::kWindowHeight && at.x > 0;
        } catch (const std::exception&) {
          return false;
        }
      },
      15s));
  EXPECT_NEAR(at.x, (1280 - shell::kWindowWidth) / 2, 20) << "centred on the 1280 x 900 screen";
  EXPECT_NEAR(at.y, (900 - shell::kWindowHeight) / 2, 40);

  const std::string props = x_tool({"xprop", "-name", shell::kWindowTitle, "WM_NORMAL_HINTS", "_NET_WM_NAME",
                                    "WM_CLASS", "WM_WINDOW_ROLE", "_NET_WM_ICON"});
  EXPECT_NE(props.find("program specified minimum size: 820 by 560"), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << "no maximum size";
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Quilvo Download Manager\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"quilvo-download-manager\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props;
  EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props.substr(0, 600);

  // Smaller than the minimum is refused by the window manager; larger is fine.
  // Only the mapped one: GTK's unmapped leader window carries the title too, and may be listed first.
  const std::string id = x_tool({"xdotool", "search", "--onlyvisible", "--name", "^Quilvo Download Manager$"});
  const std::string window_id = id.substr(0, id.find('\n'));
  x_tool({"xdotool", "windowsize", window_id, "500", "300"});
  EXPECT_TRUE(spin_until([&] { return x_geometry().width != shell::kWindowWidth; }, 10s));
  at = x_geometry();
  EXPECT_EQ(at.width, shell::kMinWindowWidth);
  EXPECT_EQ(at.height, shell::kMinWindowHeight);
  x_tool({"xdotool", "windowsize", window_id, "1200", "850"});
  EXPECT_TRUE(spin_until([&] { return x_geometry().width == 1200; }, 10s));
  EXPECT_EQ(x_geometry().height, 850);
}

// What the window manager gets as the window's icon: a rounded square whose corners are fully
// transparent (not a dark square with dark corners on a light panel), opaque in the middle.
TEST_F(ShellWindowTest, TheWindowIconIsA32PixelRoundedSquare) {
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window())); }, 15s));
  // "_NET_WM_ICON = width, height, then one ARGB value per pixel, rows from the top"
  const std::string out =
      x_tool({"xprop", "-name", shell::kWindowTitle, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
  std::vector<std::uint32_t> values;
  const std::regex number("\\d+");
  for (auto it = std::sregex_iterator(out.begin() + static_cast<std::ptrdiff_t>(out.find('=')), out.end(), number);
       it != std::sregex_iterator(); ++it) {
    values.push_back(static_cast<std::uint32_t>(std::stoul(it->str())));
  }
  ASSERT_GE(values.size(), 2u + 32 * 32) << out.substr(0, 300);
  EXPECT_EQ(values[0], 32u);
  EXPECT_EQ(values[1], 32u);
  const auto alpha = [&](int x, int y) { return values[2 + static_cast<std::size_t>(y) * 32 + x] >> 24; };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(alpha(x, y), 0u) << "corner " << x << "," << y;
  }
  EXPECT_EQ(alpha(16, 16), 255u);
  EXPECT_EQ(alpha(16, 0), 0u) << "a margin around the square";
}

// GTK's own pieces over the page (a <select>'s popup, the file chooser without a portal) use the
// theme's dark variant, as the page does.
TEST_F(ShellWindowTest, GtkPiecesUseTheDarkVariantOfTheTheme) {
  GdkRGBA background{};
  ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(shell_->window())),
                                             "theme_bg_color", &background));
  const double luminance = 0.2126 * background.red + 0.7152 * background.green + 0.0722 * background.blue;
  EXPECT_LT(luminance, 0.35) << gdk_rgba_to_string(&background);
}

TEST_F(ShellWindowTest, ADoublePressOnTheDragRegionMaximisesAndRestores) {
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window())); }, 15s));
  const std::string double_press = R"JS(
    const brand = document.querySelector('[data-quilvo-drag-region]');
    brand.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }));
    brand.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0, detail: 1 }));
    brand.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
    return null;)JS";
  EXPECT_FALSE(gtk_window_is_maximized(shell_->window()));
  page(double_press);
  EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(shell_->window()); }, 10s)) << "maximised";
  page(double_press);
  EXPECT_TRUE(spin_until([&] { return !gtk_window_is_maximized(shell_->window()); }, 10s)) << "restored";
  // Elsewhere on the page a double press is the page's own.
  page(
      R"JS(document.getElementById('list').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
            return null;)JS");
  EXPECT_EQ(page("return quilvo.invoke('echo', { value: 1 });"), 1);
  EXPECT_FALSE(gtk_window_is_maximized(shell_->window()));
}

TEST_F(ShellWindowTest, ScreenshotOfTheWindowWithDownloads) {
  const std::uint64_t mib = 1024 * 1024;
  backend_.set_downloads(nlohmann::ordered_json::array({
      download_info("d1", "running", "debian-12.8.0-amd64-netinst.iso", 412 * mib, 631 * mib, 23 * mib),
      download_info("d2", "paused", "archlinux-2025.01.01-x86_64.iso", 300 * mib, 1187 * mib, 0),
      download_info("d3", "completed", "ubuntu-24.04.1-desktop-amd64.iso", 6114 * mib, 6114 * mib, 0),
  }));
  // Loaded again, the page asks for the state once more and gets the three downloads.
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_for_page(view()));
  ASSERT_TRUE(spin_until([&] { return page("return document.querySelectorAll('#list .dl').length;") == 3; }, 20s));
  // A running update arrives as an event and moves its card on. The page registers for events only
  // after its first state, so the update is sent again until its listener is there.
  const std::string update =
      download_info("d1", "running", "debian-12.8.0-amd64-netinst.iso", 500 * mib, 631 * mib, 24 * mib).dump();
  const auto percent = [&] {
    return page("return document.querySelector('.dl[data-id=\"d1\"] .dl-pct').textContent;");
  };
  bool moved = false;
  for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
    backend_.sink()->emit("download-updated", update);
    moved = spin_until([&] { return percent() == "79%"; }, 500ms);
  }
  ASSERT_TRUE(moved) << percent();
  // The cards slide in: wait for those animations to end; a running card's stripes never do, so they
  // are held still for the picture.
  ASSERT_TRUE(spin_until(
      [&] {
        return page(
                   "return document.getAnimations().filter((a) => a.playState === 'running' && "
                   "a.effect.getComputedTiming().iterations !== Infinity).length;") == 0;
      },
      10s));
  page("document.getAnimations().forEach((a) => a.pause()); return null;");
  ASSERT_TRUE(wait_until_screen_shows(view(), ".dl[data-id=\"d1\"] .dl-pct, .dl[data-id=\"d1\"] .dl-meta"))
      << "the screen never showed the page's current state";
  const std::filesystem::path artifacts = std::filesystem::path(QUILVO_SOURCE_DIR) / "build-artifacts";
  std::filesystem::create_directories(artifacts);
  const std::filesystem::path shot = artifacts / "shell-window.png";
  std::filesystem::remove(shot);
  x_tool({"import", "-window", "root", shot.string()});
  ASSERT_TRUE(std::filesystem::exists(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 20000u) << "a window with a rendered page, not a blank screen";
}

// The downloads come inside the document: the page draws them while it is read, before an answer of
// its own could arrive, and names that would end the element or open a comment stay text.
TEST_F(ShellWindowTest, TheDocumentBringsTheDownloadsAndTheirNamesStayText) {
  const std::vector<std::string> names = {"</script><script>document.title = 'x'</script>.iso", "<!-- a.iso",
                                          "line\u2028sep\u2029para.iso", "\"); throw 1; (\".iso"};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    list.push_back(download_info("h" + std::to_string(i), "paused", names[i], 1024, 4096, 0));
  }
  backend_.set_downloads(list);
  WebKitUserScript* count = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => {"
      "  window.__cardsAtLoad = document.querySelectorAll('#list .dl').length;"
      "  window.__imagesAtLoad = document.images.length; });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view()), count);
  webkit_user_script_unref(count);
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_for_page(view()));
  ASSERT_TRUE(spin_until([&] { return page("return document.querySelectorAll('#list .dl').length;") == 4; }, 20s));
  EXPECT_EQ(page("return window.__cardsAtLoad;"), 4) << "the cards were not there when the document was read";
  // Nor does the logo wait: an image would be fetched only after the page's first frame.
  EXPECT_EQ(page("return window.__imagesAtLoad;"), 0);
  EXPECT_EQ(page("return document.querySelector('.brand-icon').tagName;"), "svg");
  EXPECT_EQ(page("return document.getElementById('first-state');"), nullptr) << "the data block stays in the page";
  EXPECT_EQ(page("return document.title;"), shell::kWindowTitle);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(page("return Array.from(document.querySelectorAll('#list .dl .dl-name'), (n) => n.dataset.tip).sort();"),
            nlohmann::json(sorted));
}

TEST_F(ShellWindowTest, TheCloseButtonSavesBeforeTheWindowGoes) {
  ASSERT_TRUE(spin_until(
      [&] {
        try {
          return x_geometry().width > 0;
        } catch (const std::exception&) {
          return false;
        }
      },
      15s));
  EXPECT_EQ(backend_.saves(), 0);
  x_tool({"wmctrl", "-c", shell::kWindowTitle});
  ASSERT_TRUE(spin_until([&] { return shell_->window() == nullptr; }, 15s));
  EXPECT_EQ(backend_.saves(), 1);
  // Events after the window went are dropped, never delivered to a dead view.
  backend_.sink()->emit("download-updated", "{}");
  for (int turns = 0; turns < 1000 && g_main_context_pending(nullptr); ++turns)
    g_main_context_iteration(nullptr, FALSE);
}

}  // namespace
}  // namespace quilvo::testing
