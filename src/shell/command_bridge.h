#pragma once
// The bridge between the page and the rest of the program, on the shell's side: takes every call the
// page posts, checks who is calling (the origin the web view shows at that moment), routes it to the
// shell's own commands or the backend, and sends answers and events back in one FIFO.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/page_permissions.h"
#include "shell/page_queue.h"
#include "shell/shell_backend.h"
#include "shell/shell_components.h"

namespace quilvo::shell {

class CommandBridge {
 public:
  // Injects the bridge script into `content` and registers its message channel. Main thread.
  CommandBridge(GtkWindow* window, WebKitWebView* view, WebKitUserContentManager* content, ShellBackend& backend);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // The sink the backend sends its events to; lives as long as the bridge's queue.
  EventSink& events() { return sink_; }
  // A new document replaced the page: its listeners are gone until it registers again.
  void page_replaced() { listened_.clear(); }
  void store_clipboard_before_exit() { clipboard_.store_before_exit(); }
  // The window and its view are gone: answers and events still queued or yet to come are dropped.
  // The event sink stays valid (it only queues), so the backend may keep emitting.
  void detach();

 private:
  struct PendingCall {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void take_call(JSCValue* value, WebKitScriptMessageReply* reply);
  CommandReply reply_for(std::uint64_t call_id, std::string command);
  void run_shell_command(ShellCommand which, const std::string& args_json, const CommandReply& reply);
  void deliver(std::vector<PageMessage>& batch);
  void answer(const PageMessage& message);

  GtkWindow* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  ShellBackend& backend_;
  std::shared_ptr<PageQueue> queue_;
  PageEventSink sink_;
  gulong message_handler_ = 0;
  std::uint64_t next_call_ = 1;
  std::unordered_map<std::uint64_t, PendingCall> pending_;  // main thread only
  std::set<std::string, std::less<>> listened_;             // event names the current page listens to
  PageClipboard clipboard_;
  TaskbarProgress progress_;
};

}  // namespace quilvo::shell
