/*
 * Carries calls from the page to the shell or the application and brings answers and events back.
 * take_call() files each message in pending_ under a fresh id, lets decide_call choose a route,
 * and gives the command a CommandReply that pushes its answer onto queue_. The queue hands batches
 * to deliver(), which sends events as scripts and passes answers to answer(), where the id finds
 * the waiting promise again. Because answers always travel through the queue, a command may reply
 * at once or long after take_call() has returned.
 */
#include "shell/command_bridge.h"

#include <optional>
#include <string_view>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/callback_guard.h"

namespace quilvo::shell {
namespace {

struct PostedCall {
  std::string command;
  std::string args_json;
};

// Accepts only a real string, without converting: a number or a missing element gives nullopt.
// Both the element and its character copy are owned here and released before returning.
std::optional<std::string> string_at(JSCValue* array, guint index) {
  JSCValue* item = jsc_value_object_get_property_at_index(array, index);
  std::optional<std::string> text;
  if (item && jsc_value_is_string(item)) {
    gchar* chars = jsc_value_to_string(item);
    text = chars;
    g_free(chars);
  }
  if (item) g_object_unref(item);
  return text;
}

// The bridge posts [command, argsJson]; anything else comes from a page that is not using it.
std::optional<PostedCall> read_call(JSCValue* value) {
  if (!value || !jsc_value_is_array(value)) return std::nullopt;
  std::optional<std::string> command = string_at(value, 0);
  std::optional<std::string> args = string_at(value, 1);
  if (!command || !args) return std::nullopt;
  return PostedCall{std::move(*command), std::move(*args)};
}

// Valid until the view's address changes, which cannot happen while a call or a batch is handled.
std::string_view current_uri(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? std::string_view(uri) : std::string_view();
}

}  // namespace

CommandBridge::CommandBridge(GtkWindow* window, WebKitWebView* view, WebKitUserContentManager* content,
                             ShellBackend& backend)
    : window_(window), view_(view), content_(content), backend_(backend), queue_(PageQueue::create()), sink_(queue_) {
  // The consumer captures this, so detach() has to clear it before the bridge is destroyed.
  queue_->set_consumer([this](std::vector<PageMessage>& batch) { deliver(batch); });
  const std::string detailed = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
  // Connected before the handler is registered, so no message can arrive while nobody is listening
  // for the signal.
  message_handler_ = g_signal_connect(content_, detailed.c_str(), G_CALLBACK(&CommandBridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandlerName.data(), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

CommandBridge::~CommandBridge() {
  detach();
  g_signal_handler_disconnect(content_, message_handler_);
}

// Drops the calls still waiting without answering them and releases the references take_call()
// took. A second run, as from the destructor, finds pending_ empty and does no harm.
void CommandBridge::detach() {
  queue_->set_consumer({});
  for (auto& [id, call] : pending_) {
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.context);
  }
  pending_.clear();
}

gboolean CommandBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  guard_callback("taking a call from the page", [&] { static_cast<CommandBridge*>(self)->take_call(value, reply); });
  // TRUE marks the message as handled; the reply itself may follow later from answer().
  return TRUE;
}

CommandReply CommandBridge::reply_for(std::uint64_t call_id, std::string command) {
  // The closure holds the queue and the id but not the bridge, so a reply kept by a slow command
  // does not depend on the bridge still existing.
  return CommandReply(std::move(command), [queue = queue_, call_id](bool ok, std::string text) {
    queue->push({PageMessage::Kind::Answer, call_id, ok, {}, std::move(text)});
  });
}

void CommandBridge::take_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::uint64_t call_id = next_call_++;
  // Filed before anything can answer, malformed calls included, since answer() finds the promise
  // only through this entry. The reply and its context are referenced because both are used after
  // this signal handler has returned.
  pending_.emplace(call_id, PendingCall{webkit_script_message_reply_ref(reply),
                                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  std::optional<PostedCall> call = read_call(value);
  const CommandReply answer = reply_for(call_id, call ? call->command : std::string());
  if (!call) {
    answer.reject("malformed call to the shell");
    return;
  }
  // Who is calling is what the web view shows now, never anything the message says about itself.
  const CallDecision decision = decide_call(current_uri(view_), call->command);
  switch (decision.route) {
    case CallRoute::Refused: answer.reject(not_allowed_text(call->command)); return;
    // A bad argument rejects just this call. Any other exception travels on to guard_callback in
    // on_message() and ends the process.
    case CallRoute::Shell: try { run_shell_command(*decision.shell, call->args_json, answer);
      } catch (const ArgumentError& e) {
        answer.reject(e.what());
      }
      return;
    case CallRoute::Application:
      // Only the arguments are moved out; the command name is still needed for the text below. A
      // false return must be answered here, or the page's promise would stay pending.
      if (!backend_.invoke(call->command, std::move(call->args_json), answer)) {
        answer.reject(not_found_text(call->command));
      }
      return;
  }
}

void CommandBridge::run_shell_command(ShellCommand which, const std::string& args_json, const CommandReply& reply) {
  const CommandArgs args(shell_command_name(which), args_json);
  switch (which) {
    case ShellCommand::ClipboardWriteText: clipboard_.write_text(args, reply); return;
    case ShellCommand::ClipboardReadText: clipboard_.read_text(reply); return;
    case ShellCommand::DialogOpen: open_file_dialog(window_, args, reply); return;
    case ShellCommand::EventListen:
      // Added before the answer is queued, so by the time the page's listen() resolves, the filter
      // in deliver() already lets this event through.
      listened_.insert(args.required_string("event"));
      reply.resolve("null");
      return;
    case ShellCommand::WindowSetProgress: progress_.set(args, reply); return;
    case ShellCommand::WindowStartDrag: start_window_drag(window_, reply); return;
    case ShellCommand::WindowToggleMaximize: toggle_maximized(window_, reply); return;
  }
}

void CommandBridge::deliver(std::vector<PageMessage>& batch) {
  // Events between two answers go in one script; an answer first sends the events queued before it,
  // so the page sees both in the order they were pushed.
  std::vector<std::pair<std::string, std::string>> events;
  // For a batch of event, event, answer, event, this sends one script with the first two, then the
  // answer goes out, then a second script with the last.
  const auto send_events = [&] {
    if (events.empty()) return;
    const std::string script = event_delivery_script(events);
    // Cleared ahead of the origin check, so events withheld from a foreign page are discarded and
    // not carried into the next script.
    events.clear();
    // Events carry file names and addresses: never to a page of another origin.
    if (!is_page_uri(current_uri(view_))) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  };
  for (PageMessage& message : batch) {
    switch (message.kind) {
      case PageMessage::Kind::Answer:
        send_events();
        answer(message);
        break;
      case PageMessage::Kind::Event:
        // Events the page has not asked for are dropped here, before any script is built for them.
        if (listened_.contains(message.name)) events.emplace_back(std::move(message.name), std::move(message.text));
        break;
    }
  }
  send_events();
}

void CommandBridge::answer(const PageMessage& message) {
  const auto it = pending_.find(message.call_id);
  // No entry means the call was already answered or was dropped by detach(), so a second answer to
  // the same call is ignored.
  if (it == pending_.end()) return;
  // The pointers are copied out before the entry is erased; the references they stand for now
  // belong to this function, which releases them at the end.
  const PendingCall call = it->second;
  pending_.erase(it);
  const std::string envelope = answer_envelope(message.ok, message.text);
  // The length goes along with the bytes, so a zero byte inside the text does not cut the answer
  // short.
  GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
  JSCValue* value = jsc_value_new_string_from_bytes(call.context, bytes);
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.context);
}

}  // namespace quilvo::shell
