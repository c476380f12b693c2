/*
 * Restricts the web view through five signal handlers that install_page_policies connects.
 * Navigations, new windows, permission requests and context menus are answered on the spot from
 * the signal's arguments, with nothing remembered. The crash handler alone keeps state between
 * calls: a list of recent reload times that belongs to its signal connection.
 */
#include "shell/page_policies.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "shell/callback_guard.h"
#include "shell/page_permissions.h"

namespace quilvo::shell {
namespace {

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  guard_callback("deciding a navigation", [&] {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_page_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Something the view cannot show would become a download of the view's own: refuse it.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return;
    }
    // Reached for a decision type the switch does not list, which is then ignored; the cases above
    // return, so a decision is answered once.
    webkit_policy_decision_ignore(decision);
  });
  // TRUE says the decision has been made, so WebKit's default handler does not decide it again.
  return TRUE;
}

// A null return tells WebKit that no view was created, so the page's request to open a window
// fails.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

bool is_editing_action(WebKitContextMenuAction action) {
  static constexpr std::array kEditing{
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
      WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,  // present only when developer tools are on
  };
  for (WebKitContextMenuAction allowed : kEditing) {
    if (action == allowed) return true;
  }
  return false;
}

// Leaves the editing entries (cut, copy, paste, spelling...) and drops navigation (back, reload, open
// link, save image): the page is an application, not a document.
gboolean filter_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  bool kept_any = false;
  guard_callback("building the context menu", [&] {
    // Walks a shallow copy, because removing an item changes the menu's own list during the loop.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    // Starts true so that a leading separator is dropped like a doubled one. Back, separator,
    // Copy, separator, separator becomes Copy, separator in the loop, and the step after it trims
    // the last separator to leave Copy.
    bool last_was_separator = true;
    for (GList* it = items; it; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      const bool keep =
          separator ? !last_was_separator : is_editing_action(webkit_context_menu_item_get_stock_action(item));
      if (keep) {
        last_was_separator = separator;
        kept_any = kept_any || !separator;
      } else {
        webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    if (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
      auto* item = static_cast<WebKitContextMenuItem*>(last->data);
      if (webkit_context_menu_item_is_separator(item)) webkit_context_menu_remove(menu, item);
    }
  });
  // TRUE suppresses the menu when no real entry is left, instead of showing an empty one.
  return kept_any ? FALSE : TRUE;
}

// The view's recent reloads after a crash: a web process that keeps dying would otherwise be
// restarted forever; five reloads a minute is plenty.
struct CrashReloads {
  std::deque<std::chrono::steady_clock::time_point> recent;
};

void reload_after_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  guard_callback("reloading the page", [&] {
    // Here the web process was ended through WebKit's own API, which is no crash, so nothing is
    // reloaded or counted.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto& recent = static_cast<CrashReloads*>(data)->recent;
    const auto now = std::chrono::steady_clock::now();
    while (!recent.empty() && now - recent.front() > std::chrono::minutes(1)) recent.pop_front();
    // Counted before the new reload is recorded: with reloads at 0, 10, 20, 30 and 40 seconds, a
    // crash at 50 finds five and stops, while one at 61 first drops the entry at 0 and reloads.
    if (recent.size() >= 5) {
      std::fputs("Quilvo Download Manager: the page keeps crashing; it is not loaded again\n", stderr);
      return;
    }
    recent.push_back(now);
    webkit_web_view_load_uri(view, std::string(kStartPage).c_str());
  });
}

}  // namespace

void install_page_policies(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(filter_context_menu), nullptr);
  // The closure owns the CrashReloads: the notify deletes it once the handler is disconnected or
  // the view is finalised, so the data lives as long as the handler can run.
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(reload_after_crash), new CrashReloads(),
      [](gpointer data, GClosure*) { delete static_cast<CrashReloads*>(data); }, GConnectFlags{});
}

}  // namespace quilvo::shell
