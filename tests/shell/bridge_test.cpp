// The bridge in the real window: answers, rejections, events and the shell's own commands, driven from
// the page's side exactly as the page calls them.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "support/temp_dir.h"
#include "window_fixture.h"

namespace quilvo::testing {
namespace {

// Settles a call and reports it without losing the kind of rejection: {ok, value} or {ok, type, text, isError}.
constexpr const char* kSettle = R"JS(
  const settle = (p) => p.then((value) => ({ ok: true, value: value === undefined ? '<undefined>' : value }),
    (e) => ({ ok: false, type: typeof e, text: String(e), isError: e instanceof Error }));
)JS";

// Each call is awaited in turn, so the backend records them in the order written here, and settle
// turns a rejection into data so that one failing call does not stop the ones after it.
TEST_F(ShellWindowTest, CallsResolveWithTheirValueAndRejectWithThePlainText) {
  const nlohmann::json got = page(std::string(kSettle) + R"JS(
    return {
      object: await settle(quilvo.invoke('echo', { value: { a: [1, 'ñ', null], b: { c: true } } })),
      nothing: await settle(quilvo.invoke('echo', { value: null })),
      failed: await settle(quilvo.invoke('fail', { text: 'la descarga está "activa"\nespera' })),
      unknown: await settle(quilvo.invoke('no_such_command')),
      wrongCase: await settle(quilvo.invoke('Get_State')),
      dropped: await settle(quilvo.invoke('drop', { id: 'x' })),
      noArgs: await settle(quilvo.invoke('echo')),
    };
  )JS");
  EXPECT_EQ(got["object"], nlohmann::json::parse(R"({"ok":true,"value":{"a":[1,"ñ",null],"b":{"c":true}}})"));
  EXPECT_EQ(got["nothing"], nlohmann::json::parse(R"({"ok":true,"value":null})"));
  // typeof and instanceof are compared too, so a rejection whose text is right but which arrives
  // wrapped in an object still fails.
  const auto rejected = [](const char* text) {
    return nlohmann::json{{"ok", false}, {"type", "string"}, {"text", text}, {"isError", false}};
  };
  EXPECT_EQ(got["failed"], rejected("la descarga está \"activa\"\nespera"));
  EXPECT_EQ(got["unknown"], rejected("Command no_such_command not found"));
  // The fake does answer get_state, so this holds only if names are matched with their case
  // intact.
  EXPECT_EQ(got["wrongCase"], rejected("Command Get_State not found"));
  // The backend accepts this one and lets the reply go, so the rejection comes from the end of the
  // reply's life and the page's promise does not stay pending.
  EXPECT_EQ(got["dropped"], rejected("Command drop was dropped without an answer"));

  // A snapshot, so iterators into it stay valid while the page goes on calling.
  const auto calls = backend_.calls();
  // Gives the first match, which for echo is the call with the nested object; a name that was
  // never called yields a marker that shows in the failure text.
  const auto find = [&](const std::string& name) {
    for (const auto& c : calls) {
      if (c.command == name) return c.args_json;
    }
    return std::string("<not called>");
  };
  // Text is compared, not parsed JSON, so spacing and the unescaped ñ count too.
  EXPECT_EQ(find("echo"), R"({"value":{"a":[1,"ñ",null],"b":{"c":true}}})") << "arguments reach the backend as sent";
  // The page's own start-up calls (the auto-resume notice is asked again after 250 ms) may land after
  // these, so the last echo is looked for rather than the last call.
  const auto last_echo = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.command == "echo"; });
  ASSERT_NE(last_echo, calls.rend());
  EXPECT_EQ(last_echo->args_json, "{}") << "no arguments arrive as an empty object";
}

TEST_F(ShellWindowTest, EventsArriveInSendOrderAsDataAndBeforeTheAnswerQueuedAfterThem) {
  // From a worker thread while the page runs, and from the main thread all at once (one batch).
  for (const char* here : {"false", "true"}) {
    // The value of here is pasted in as a bare JavaScript literal and picks the emitting thread in
    // FakeBackend::invoke. The throwing listener shares the event name with the counting one, so a
    // delivery loop that stopped at its exception would leave seen short.
    const nlohmann::json got = page(std::string("const here = ") + here + R"JS(;
      const seen = [];
      const other = [];
      const broken = await quilvo.listen('download-updated', () => { throw new Error('one broken listener'); });
      const stop = await quilvo.listen('download-updated', (e) => seen.push(e));
      const stopOther = await quilvo.listen('something-else', (e) => other.push(e));
      const answered = await quilvo.invoke('emit', { count: 700, here });
      const atAnswer = seen.length;
      stop();
      broken();
      stopOther();
      await quilvo.invoke('emit', { count: 5, here });
      return {
        answered, atAnswer, after: seen.length, other: other.length,
        names: seen.slice(0, 7).map((e) => e.payload.filename),
        eventNames: [...new Set(seen.map((e) => e.event))],
        inOrder: seen.every((e, i) => e.payload.seq === i),
      };
    )JS");
    EXPECT_EQ(got["answered"], 700) << here;
    EXPECT_EQ(got["atAnswer"], 700) << here << ": every event emitted before the answer reached the page before it";
    // The second emit sends 5 more events under the same name after stop(), so a listener still
    // attached would make this 705.
    EXPECT_EQ(got["after"], 700) << here << ": no event after unlisten";
    EXPECT_EQ(got["other"], 0) << here;
    // Each emit numbers its events from 0, so with 700 entries this means 0 to 699 with no gap,
    // repeat or swap.
    EXPECT_EQ(got["inOrder"], true) << here;
    EXPECT_EQ(got["eventNames"], nlohmann::json::array({"download-updated"})) << here;
    EXPECT_EQ(got["names"], nlohmann::json::parse(R"([
      "plain.iso", "</script><script>throw 1</script>", "\"); throw new Error(\"x\"); (\"",
      "line\u2028sep\u2029para", "back\\slash\\\\ and \\u0041", "📦 año ñandú.zip", "${location}`"])"))
        << here;
  }
}

TEST_F(ShellWindowTest, ClipboardTextGoesThroughGtksClipboard) {
  const std::string text = "https://example.org/año/📦?a=1&b=\"2\"";
  // dump() gives a quoted and escaped JSON string, which also works as a JavaScript literal, so
  // the quotes in text cannot end the argument early.
  const nlohmann::json wrote =
      page(std::string(kSettle) +
           "return settle(quilvo.invoke('clipboard_write_text', { text: " + nlohmann::json(text).dump() + " }));");
  EXPECT_EQ(wrote, nlohmann::json::parse(R"({"ok":true,"value":null})"));
  // Runs the main loop until the clipboard has answered. The result is a new string for the caller
  // to free, or null when there is no text, so it is checked before std::string reads it.
  gchar* native = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(std::string(native), text);
  g_free(native);

  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "set by GTK", -1);
  EXPECT_EQ(page("return quilvo.invoke('clipboard_read_text');"), "set by GTK");
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(page("return quilvo.invoke('clipboard_read_text');"), nullptr) << "no text: null, and the page falls back";

  // First no arguments at all, then a key of the wrong type: the prefix is the same, the reason
  // after it differs.
  const nlohmann::json bad = page(std::string(kSettle) + R"JS(
    return [await settle(quilvo.invoke('clipboard_write_text')), await settle(quilvo.invoke('clipboard_write_text', { text: 5 }))];
  )JS");
  EXPECT_EQ(
      bad[0]["text"],
      "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required key text");
  EXPECT_EQ(bad[1]["text"],
            "invalid args `text` for command `clipboard_write_text`: invalid type: number, expected a string");
}

// Each name is sent with a text argument, and the wording of the answer matters: these must say
// "not allowed", while a name nobody knows says "not found".
TEST_F(ShellWindowTest, ShellCommandsOutsideTheGrantAreRefusedByName) {
  // clang-format off
  const std::vector<std::string> refused = {
      "clipboard_clear", "clipboard_read_image", "clipboard_write_html", "dialog_save", "dialog_message",
      "dialog_ask", "window_set_title", "window_close", "window_set_size", "window_request_user_attention",
      "webview_print", "webview_set_zoom", "event_emit", "app_hide", "tray_new", "plugin:clipboard|write_text"};
  // clang-format on
  const nlohmann::json got = page(std::string(kSettle) + "const names = " + nlohmann::json(refused).dump() + R"JS(;
    const out = {};
    for (const n of names) out[n] = await settle(quilvo.invoke(n, { text: 'x' }));
    return out;
  )JS");
  for (const std::string& name : refused) {
    EXPECT_EQ(got[name],
              (nlohmann::json{
                  {"ok", false}, {"type", "string"}, {"text", "Command " + name + " not allowed"}, {"isError", false}}))
        << name;
  }
  // The list can also hold the page's own start-up calls, so it is searched by name and not
  // expected to be empty.
  for (const auto& call : backend_.calls()) {
    EXPECT_EQ(std::find(refused.begin(), refused.end(), call.command), refused.end())
        << call.command << ": a refused shell command never reaches the backend";
  }
}

TEST_F(ShellWindowTest, TaskbarProgressResolvesAndIsSignalledOnTheSessionBus) {
  // A connection of its own, so the shell's signals arrive as any dock would see them.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr) << "no session bus: " << (error ? error->message : "");
  // A message bus needs both flags: one makes this end authenticate as the client, the other
  // performs the greeting that gives the connection its bus name.
  GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(dock, nullptr) << error->message;
  std::vector<std::string> updates;
  // Subscribed before the page sets any progress, since the bus does not replay signals. The null
  // sender matches whoever emits. The callback runs from this thread's main loop, so updates needs
  // no lock, but it must outlive the subscription.
  const guint subscription = g_dbus_connection_signal_subscribe(
      dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        gchar* text = g_variant_print(parameters, FALSE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &updates, nullptr);

  const nlohmann::json got = page(std::string(kSettle) + R"JS(
    return [await settle(quilvo.window.setProgress('normal', 42)), await settle(quilvo.window.setProgress('none', 0)),
            await settle(quilvo.window.setProgress('sideways', 3))];
  )JS");
  // setProgress resolves with undefined, which JSON cannot carry, so settle's marker appears in
  // its place.
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"ok":true,"value":"<undefined>"})"));
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(
      got[2]["text"],
      "invalid args `state` for command `window_set_progress`: invalid value: \"sideways\", expected one of none, "
      "normal, indeterminate, paused, error");
  // The page's answers do not show that the signals have reached this second connection, so the
  // loop runs until both are in. The fatal check that follows guards the indexing.
  EXPECT_TRUE(spin_until([&] { return updates.size() >= 2; }, 10s)) << updates.size();
  ASSERT_GE(updates.size(), 2u);
  // 42 percent is sent as the fraction 42 / 100 = 0.42, and g_variant_print writes the double with
  // 17 significant digits, hence 0.41999999999999998.
  EXPECT_EQ(updates[0],
            "('application://quilvo-download-manager.desktop', {'progress': <0.41999999999999998>, 'progress-visible': "
            "<true>, 'urgent': <false>})");
  EXPECT_NE(updates[1].find("'progress-visible': <false>"), std::string::npos) << updates[1];
  g_dbus_connection_signal_unsubscribe(dock, subscription);
  g_object_unref(dock);
}

// The file chooser GTK shows when there is no portal, found among this process's windows.
GtkWidget* open_chooser(const char* title) {
  GtkWidget* found = nullptr;
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    // The visibility test skips a chooser that is hidden but still alive, which matters because
    // each round uses the same title. g_strcmp0 accepts a window without a title.
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), title) == 0) {
      found = widget;
    }
  }
  g_list_free(windows);
  return found;
}

TEST_F(ShellWindowTest, PickerAnswersFromItsResponseWithoutHoldingThePage) {
  TempDir dir("quilvo-picker");
  const std::string folder = dir.path().string();
  const std::string file = dir.write("b.iso", "x").string();

  // options is JavaScript source in which FOLDER or FILE marks where a path goes, and expected is
  // what the promise must resolve to.
  struct Pick {
    const char* options;
    gint response;
    nlohmann::json expected;
  };
  // The cases cover the shapes of the answer: a string for a single choice, null on cancel, and an
  // array when multiple is true, even for one file.
  const Pick picks[] = {
      {"{ directory: true, multiple: false, canCreateDirectories: true, title: 'Carpeta', defaultPath: FOLDER }",
       GTK_RESPONSE_ACCEPT, folder},
      {"{ directory: true, multiple: false, title: 'Carpeta' }", GTK_RESPONSE_CANCEL, nullptr},
      {"{ multiple: false, directory: false, title: 'Carpeta', defaultPath: FILE }", GTK_RESPONSE_ACCEPT, file},
      {"{ multiple: true, directory: false, title: 'Carpeta', defaultPath: FILE }", GTK_RESPONSE_ACCEPT,
       nlohmann::json::array({file})},
  };
  for (const Pick& pick : picks) {
    std::string options = pick.options;
    if (auto at = options.find("FOLDER"); at != std::string::npos)
      options.replace(at, 6, nlohmann::json(folder).dump());
    if (auto at = options.find("FILE"); at != std::string::npos) options.replace(at, 4, nlohmann::json(file).dump());
    // The promise is parked on window and null is returned: returning the promise would make
    // page() wait for an answer that only the code below gives.
    page("window.__pick = quilvo.invoke('dialog_open', { options: " + options + " }); return null;");
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser("Carpeta")) != nullptr; }, 15s)) << options;
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), shell_->window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    // While it is open the page goes on: other calls are answered.
    EXPECT_EQ(page("return quilvo.invoke('echo', { value: 'still here' });"), "still here");
    // A cancelled pick has null in expected, on which get<std::string>() would throw, and it needs
    // no selection to wait for.
    if (pick.response == GTK_RESPONSE_ACCEPT) {
      // The chooser loads its folder in the background; answer once it shows what the user would pick.
      const std::string shown =
          pick.expected.is_array() ? pick.expected[0].get<std::string>() : pick.expected.get<std::string>();
      ASSERT_TRUE(spin_until(
          [&] {
            // Null until there is a file to name, and a new string on each call, so every try
            // frees its own.
            gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            const bool ready = current && shown == current;
            g_free(current);
            return ready;
          },
          15s))
          << options;
    }
    // Emits the response as a click on the button would, after which the parked promise can
    // settle.
    gtk_dialog_response(GTK_DIALOG(chooser), pick.response);
    EXPECT_EQ(page("return window.__pick;"), pick.expected) << options;
  }

  const nlohmann::json bad =
      page(std::string(kSettle) + "return settle(quilvo.invoke('dialog_open', { options: 'x' }));");
  EXPECT_EQ(
      bad["text"],
      "invalid args `options` for command `dialog_open`: invalid type: string, expected an object of dialog options");
}

}  // namespace
}  // namespace quilvo::testing
