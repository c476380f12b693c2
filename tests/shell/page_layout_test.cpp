// The page's layout as WebKitGTK draws it in the real window: the scroll bar's room, and the options
// row lined up, at the window's first size and at its minimum; the settings dialog's rows lined up.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "window_fixture.h"

namespace quilvo::testing {
namespace {

// Where the page sits while it does not scroll and once it does: the same place, centred.
constexpr const char* kGutter = R"JS(
  const app = () => {
    const r = document.getElementById('app').getBoundingClientRect();
    return { left: r.left, right: window.innerWidth - r.right, scrolls: document.body.scrollHeight > document.body.clientHeight };
  };
  const list = document.getElementById('list');
  const empty = document.getElementById('empty');
  empty.hidden = true;  // short enough not to scroll at any window size
  const still = app();
  list.style.minHeight = '3000px';
  const scrolling = app();
  list.style.minHeight = '';
  empty.hidden = false;
  return { still, scrolling };
)JS";

// Every option's label and control; rows are told apart by their labels' tops.
constexpr const char* kOptions = R"JS(
  const toggle = document.getElementById('optsToggle');
  if (!document.getElementById('optsRow').classList.contains('open')) toggle.click();
  for (const a of document.getAnimations()) a.finish();
  const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, height: r.height }; };
  const opts = Array.from(document.querySelectorAll('#optsRow .opt'), (o) => ({
    label: box(o.querySelector('label')),
    control: box(o.querySelector('.stepper, .iface-chips, .if-row > input, input')),
    parts: Array.from(o.querySelectorAll('.stepper > *'), box),
  }));
  const near = (a, b) => Math.abs(a - b) <= 0.5;
  const faults = [];
  for (const o of opts) {
    const first = opts.find((x) => near(x.label.top, o.label.top));
    if (!near(o.label.height, opts[0].label.height)) faults.push(['label height', o]);
    if (!near(o.control.top, first.control.top) || !near(o.control.height, first.control.height)) faults.push(['control', o, first]);
    for (const p of o.parts) if (!near(p.top, o.control.top) || !near(p.height, o.control.height)) faults.push(['stepper', o]);
  }
  return { width: window.innerWidth, rows: new Set(opts.map((o) => Math.round(o.label.top))).size, faults };
)JS";

// The settings dialog's fields, row by row (a row starts at a field that does not lie right of the
// one before): a fault for each row whose controls' tops differ by more than a pixel, and for each
// label taller than the shortest (one that wraps). The dialog is opened as the user opens it.
constexpr const char* kSettingsRows = R"JS(
  if (document.getElementById('proxyPanel').classList.contains('hidden')) document.getElementById('toggleProxyBtn').click();
  for (const a of document.getAnimations()) a.finish();
  const rows = [];
  for (const grid of document.querySelectorAll('#proxyPanel .proxy-grid, #proxyPanel .perf-grid')) {
    let left = Infinity;
    for (const field of grid.querySelectorAll(':scope > .field')) {
      const at = field.getBoundingClientRect().left;
      if (at <= left) rows.push([]);
      left = at;
      const label = field.querySelector('label');
      rows[rows.length - 1].push({
        label: label.textContent.trim(),
        label_height: label.getBoundingClientRect().height,
        top: field.querySelector(':scope > :not(label)').getBoundingClientRect().top,
      });
    }
  }
  const line = Math.min(...rows.flat().map((f) => f.label_height));
  const faults = [];
  for (const row of rows) {
    const tops = row.map((f) => f.top);
    if (Math.max(...tops) - Math.min(...tops) > 1) faults.push(['controls out of line', row]);
    for (const f of row) if (f.label_height - line > 1) faults.push(['label wraps', f]);
  }
  return { width: window.innerWidth, rows: rows.length, faults };
)JS";

TEST_F(ShellWindowTest, TheScrollBarKeepsItsRoomAndTheOptionsRowLinesUp) {
  for (const int width : {shell::kWindowWidth, shell::kMinWindowWidth}) {
    gtk_window_resize(shell_->window(), width, shell::kMinWindowHeight);
    ASSERT_TRUE(spin_until([&] { return page("return window.innerWidth;") == width; }, 10s)) << width;
    const nlohmann::json gutter = page(kGutter);
    EXPECT_FALSE(gutter["still"]["scrolls"]) << gutter;
    EXPECT_TRUE(gutter["scrolling"]["scrolls"]) << gutter;
    EXPECT_EQ(gutter["scrolling"]["left"], gutter["still"]["left"]) << "no move sideways: " << gutter;
    EXPECT_NEAR(gutter["scrolling"]["left"].get<double>(), gutter["scrolling"]["right"].get<double>(), 0.5) << gutter;

    const nlohmann::json options = page(kOptions);
    EXPECT_EQ(options["faults"], nlohmann::json::array()) << options.dump(1);
    EXPECT_GE(options["rows"].get<int>(), 2) << options;

    ASSERT_TRUE(wait_until_screen_shows(view(), "#optsRow")) << "the screen never showed the open options";
    const std::filesystem::path artifacts = std::filesystem::path(QUILVO_SOURCE_DIR) / "build-artifacts";
    std::filesystem::create_directories(artifacts);
    x_tool({"import", "-window", "root", (artifacts / ("shell-options-" + std::to_string(width) + ".png")).string()});
  }
}

TEST_F(ShellWindowTest, TheSettingsDialogsRowsLineUp) {
  for (const int width : {shell::kWindowWidth, 1280}) {
    gtk_window_resize(shell_->window(), width, shell::kWindowHeight);
    ASSERT_TRUE(spin_until([&] { return page("return window.innerWidth;") == width; }, 10s)) << width;
    const nlohmann::json settings = page(kSettingsRows);
    EXPECT_EQ(settings["faults"], nlohmann::json::array()) << settings.dump(1);
    EXPECT_GE(settings["rows"].get<int>(), 2) << settings;
  }
}

}  // namespace
}  // namespace quilvo::testing
