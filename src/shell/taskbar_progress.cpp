// The taskbar progress, as the launcher-entry signal on the session bus that docks and task managers
// (Ubuntu's dock, Plank, KDE's task manager) follow. GTK 3 itself has no taskbar progress.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "shell/shell_components.h"

namespace quilvo::shell {
namespace {

constexpr const char* kAppUri = "application://quilvo-download-manager.desktop";
constexpr const char* kEntryPath = "/com/canonical/unity/launcherentry/quilvo_download_manager";

struct ProgressView {
  bool visible;
  bool urgent;
};

ProgressView view_of(const CommandArgs& args, const std::string& state) {
  static constexpr std::array<std::pair<std::string_view, ProgressView>, 5> kStates{{
      {"none", {false, false}},
      {"normal", {true, false}},
      {"indeterminate", {true, false}},
      {"paused", {true, false}},
      {"error", {true, true}},
  }};
  for (const auto& [name, view] : kStates) {
    if (state == name) return view;
  }
  args.fail("state", "invalid value: \"" + state + "\", expected one of none, normal, indeterminate, paused, error");
}

}  // namespace

TaskbarProgress::~TaskbarProgress() {
  if (bus_) g_object_unref(bus_);
}

GDBusConnection* TaskbarProgress::session_bus() {
  if (bus_tried_) return bus_;
  bus_tried_ = true;
  // Only a bus that is already there: without one GLib would try to start a bus of its own.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool have_bus =
      (address && *address) ||
      (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (have_bus) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus_;
}

void TaskbarProgress::set(const CommandArgs& args, const CommandReply& reply) {
  const ProgressView view = view_of(args, args.required_string("state"));
  const nlohmann::json& percent = args.required("percent");
  if (!percent.is_number()) args.wrong_type("percent", percent, "a number");
  const double fraction = view.visible ? std::clamp(percent.get<double>(), 0.0, 100.0) / 100.0 : 0.0;

  if (GDBusConnection* bus = session_bus()) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(std::isfinite(fraction) ? fraction : 0.0));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(view.visible));
    g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(view.urgent));
    // A failed emit (the bus went away) is no failure of the page's call: the bar is a courtesy.
    g_dbus_connection_emit_signal(bus, nullptr, kEntryPath, "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", kAppUri, &props), nullptr);
  }
  reply.resolve("null");
}

}  // namespace quilvo::shell
