/*
 * Turns the asynchronous answers of GTK and WebKit into plain blocking calls for tests. Waiting
 * for the page goes through spin_until, which iterates the default main context on the calling
 * thread, so the web view's callbacks run inside the wait. wait_for_page and
 * wait_until_screen_shows poll with run_in_page from within their own spin_until, so one loop
 * turns inside another. The remaining helpers look from outside the page, through X tools run as
 * child processes and through /proc.
 */
#include "page_driver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <stdexcept>

#include "support/child_process.h"

namespace quilvo::testing {

bool open_test_display() {
  // The static runs the opening once and keeps its result, failure included; each later call only
  // reports that result again.
  static const bool opened = [] {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    // Set before GTK starts, because GTK 3 derives the default window class from the program name
    // during initialisation.
    g_set_prgname("quilvo-download-manager");
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  if (!opened) ADD_FAILURE() << "no X display: run this test through tests/shell/with_display.sh (ctest does)";
  return opened;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The tick does nothing itself. It wakes the blocking iteration below, which could otherwise
  // sleep past the deadline when no event arrives.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout. The deadline is looked at only between iterations, so a slow condition or callback
  // can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout) {
  // Lives on this stack frame and is written by the callback through a raw pointer, so the frame
  // has to outlast the call.
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  } outcome;
  // The body stands on lines of its own, so a trailing // comment in it cannot swallow the closing
  // brackets.
  const std::string wrapped = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          out->error = error->message;
          g_error_free(error);
        } else if (value && jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          out->json = text;
          g_free(text);
        } else {
          out->json = "null";  // the body returned undefined
        }
        if (value) g_object_unref(value);
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }, timeout)) {
    // The callback still holds &outcome: keep turning the loop until it has run, then report.
    spin_until([&] { return outcome.done; }, 30s);
    throw std::runtime_error("the page did not answer in time: " + body.substr(0, 200));
  }
  if (!outcome.error.empty())
    throw std::runtime_error("script failed: " + outcome.error + "\nin: " + body.substr(0, 400));
  return nlohmann::json::parse(outcome.json);
}

std::string page_uri(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

bool wait_for_page(WebKitWebView* view, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return spin_until(
      [&] {
        if (webkit_web_view_is_loading(view)) return false;
        try {
          // The inner call gets what is left of the outer deadline, but at least 100 ms, so a
          // probe begun near the end can still be answered.
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          return run_in_page(
                     view, "return !!(window.quilvo && document.body && document.body.classList.contains('in-shell'));",
                     std::max(left, 100ms)) == true;
        } catch (const std::exception&) {
          // A script that fails, for instance while the document is being replaced, counts as not
          // ready yet and is tried again.
          return false;
        }
      },
      timeout);
}

namespace {

// Returns a picture the caller must unref, or null when the snapshot failed or did not come in
// time.
GdkPixbuf* page_snapshot(WebKitWebView* view) {
  struct Outcome {
    bool done = false;
    GdkPixbuf* pixels = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          out->pixels = gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
                                                    cairo_image_surface_get_height(surface));
          cairo_surface_destroy(surface);
        }
        out->done = true;
      },
      &outcome);
  spin_until([&] { return outcome.done; }, 60s);
  return outcome.pixels;
}

// Share of the pixels of `area` whose colour differs noticeably between the two pictures.
double differing_share(GdkPixbuf* a, GdkPixbuf* b, const GdkRectangle& area) {
  // Channel counts are read separately because one picture may carry alpha and the other not; only
  // the three colour channels are compared.
  const int na = gdk_pixbuf_get_n_channels(a);
  const int nb = gdk_pixbuf_get_n_channels(b);
  long differing = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    const guchar* ra = gdk_pixbuf_get_pixels(a) + y * gdk_pixbuf_get_rowstride(a);
    const guchar* rb = gdk_pixbuf_get_pixels(b) + y * gdk_pixbuf_get_rowstride(b);
    for (int x = area.x; x < area.x + area.width; ++x) {
      int delta = 0;
      for (int c = 0; c < 3; ++c) delta += std::abs(int(ra[x * na + c]) - int(rb[x * nb + c]));
      // Differences are summed over the channels: 8+8+8 = 24 still counts as equal, 9+8+8 = 25
      // does not.
      differing += delta > 24 ? 1 : 0;
    }
  }
  return double(differing) / std::max(1.0, double(area.width) * area.height);
}

}  // namespace

bool wait_until_screen_shows(WebKitWebView* view, const std::string& selector, std::chrono::milliseconds timeout) {
  GtkWidget* widget = GTK_WIDGET(view);
  return spin_until(
      [&] {
        // Dumping the selector as JSON makes it a quoted script string, so quotes inside it do not
        // break the call.
        const nlohmann::json rects =
            run_in_page(view, "return [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                                  ")].map((e) => { const r = e.getBoundingClientRect(); "
                                  "return [r.left, r.top, r.width, r.height].map(Math.round); });");
        GdkPixbuf* expected = page_snapshot(view);
        GtkAllocation at;
        gtk_widget_get_allocation(widget, &at);
        GdkPixbuf* shown = gdk_pixbuf_get_from_window(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), at.x,
                                                      at.y, at.width, at.height);
        // A selector that matches nothing is no match, so the wait goes on instead of passing with
        // nothing compared.
        bool same = expected && shown && !rects.empty() && gdk_pixbuf_get_width(expected) == at.width &&
                    gdk_pixbuf_get_height(expected) == at.height;
        for (const auto& r : rects) {
          if (!same) break;
          GdkRectangle area{r[0], r[1], r[2], r[3]};
          GdkRectangle whole{0, 0, at.width, at.height};
          // Clips to the view, which also keeps the pixel reads inside both pictures. In a view
          // 600 high, an element at top 590 with height 40 is compared over 10 rows, and one at
          // top 700 is skipped.
          if (!gdk_rectangle_intersect(&area, &whole, &area)) continue;
          same = differing_share(expected, shown, area) < 0.02;
        }
        if (expected) g_object_unref(expected);
        if (shown) g_object_unref(shown);
        return same;
      },
      timeout);
}

std::string x_tool(std::vector<std::string> argv) {
  // Copied first, since argv is moved away before the error text needs it.
  const std::string name = argv.at(0);
  CommandResult result = run_command(std::move(argv), 20s);
  if (result.exit_code != 0)
    throw std::runtime_error(name + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
  return result.out;
}

std::vector<int> child_processes_named(const std::string& name) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    // Entries that are not process ids, such as "self", give 0 here and are skipped.
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::optional<ProcessStat> stat = process_stat(pid);
    // Linux keeps 15 characters of a process name, so the 16 of WebKitWebProcess are cut short; a
    // longer prefix would match nothing.
    if (stat && stat->parent == self && stat->name.starts_with(name)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

}  // namespace quilvo::testing
