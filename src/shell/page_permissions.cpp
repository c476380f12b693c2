/*
 * Sorts a call from the page into one of three routes by comparing strings against two constant
 * tables. decide_call tests the origin first, then the exact granted names, then the shell
 * prefixes, and the first test that settles the call ends it. A name that matches neither table
 * goes to the application.
 */
#include "shell/page_permissions.h"

#include <array>
#include <utility>

namespace quilvo::shell {
namespace {

constexpr std::array<std::pair<ShellCommand, std::string_view>, 7> kGranted{{
    {ShellCommand::ClipboardWriteText, "clipboard_write_text"},
    {ShellCommand::ClipboardReadText, "clipboard_read_text"},
    {ShellCommand::DialogOpen, "dialog_open"},
    {ShellCommand::EventListen, "event_listen"},
    {ShellCommand::WindowSetProgress, "window_set_progress"},
    {ShellCommand::WindowStartDrag, "window_start_drag"},
    {ShellCommand::WindowToggleMaximize, "window_toggle_maximize"},
}};

// A command that starts with one of these and is not in kGranted is refused, so a backend command
// must not use such a name.
constexpr std::array<std::string_view, 12> kShellPrefixes{
    "clipboard_", "dialog_", "window_", "webview_", "event_",     "app_",
    "menu_",      "tray_",   "path_",   "image_",   "resources_", "plugin:",
};

bool is_shell_name(std::string_view command) {
  for (std::string_view prefix : kShellPrefixes) {
    if (command.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool is_page_uri(std::string_view uri) { return uri.starts_with(kPageOriginPrefix); }

std::string_view shell_command_name(ShellCommand command) {
  for (const auto& [which, name] : kGranted) {
    if (which == command) return name;
  }
  return {};
}

CallDecision decide_call(std::string_view page_uri, std::string_view command) {
  if (!is_page_uri(page_uri)) return {CallRoute::Refused, std::nullopt};
  for (const auto& [which, name] : kGranted) {
    if (name == command) return {CallRoute::Shell, which};
  }
  // Has to follow the grant loop: "window_set_progress" is granted there but also starts with
  // "window_", so testing prefixes first would refuse it.
  if (is_shell_name(command)) return {CallRoute::Refused, std::nullopt};
  return {CallRoute::Application, std::nullopt};
}

std::string not_allowed_text(std::string_view command) { return "Command " + std::string(command) + " not allowed"; }

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace quilvo::shell
