#include "shell/first_state.h"

#include <glib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "shell/callback_guard.h"

namespace quilvo::shell {
namespace {

struct Ask {
  std::mutex mu;
  std::optional<std::string> state;       // guarded by mu
  std::optional<std::string> interfaces;  // guarded by mu
  bool failed = false;                    // guarded by mu
  // Set by the answer that completes the ask, taken by the main loop's call: keeps the ask alive until
  // then. Only the plain pointer travels through GLib; everything it reaches is ordered by mu.
  std::shared_ptr<Ask> posted;  // guarded by mu
  bool was_posted = false;      // guarded by mu

  // Main thread only: emptied when called, so the first of the answers and the deadline wins.
  std::function<void(std::optional<std::string>)> done;
  guint deadline = 0;  // the deadline's source, 0 once it ran or was removed
};

using Held = std::shared_ptr<Ask>;

void release_held(gpointer held) { delete static_cast<Held*>(held); }

void finish(Ask& ask) {
  if (!ask.done) return;
  std::optional<std::string> first;
  {
    std::lock_guard lock(ask.mu);
    if (!ask.failed && ask.state && ask.interfaces &&
        ask.state->size() + ask.interfaces->size() <= kFirstStateMaxBytes) {
      first = "{\"state\":" + *ask.state + ",\"interfaces\":" + *ask.interfaces + "}";
    }
  }
  // Text that is not JSON would break the data block; the page then asks as it can without it.
  if (first && !nlohmann::json::accept(*first)) first.reset();
  if (ask.deadline != 0) g_source_remove(ask.deadline);
  ask.deadline = 0;
  auto done = std::move(ask.done);
  ask.done = nullptr;
  done(std::move(first));
}

// Main thread, from the loop: the answers come from the backend's threads, the document is finished here.
gboolean finish_posted(gpointer raw) {
  guard_callback("serving the page with its first state", [raw] {
    Ask& ask = *static_cast<Ask*>(raw);
    Held keep;
    {
      std::lock_guard lock(ask.mu);
      keep = std::move(ask.posted);
    }
    finish(ask);
  });
  return G_SOURCE_REMOVE;
}

CommandReply::Deliver deliver_into(const Held& ask, std::optional<std::string> Ask::*slot) {
  return [ask, slot](bool ok, std::string text) {
    bool post = false;
    {
      std::lock_guard lock(ask->mu);
      if (ok) {
        (*ask).*slot = std::move(text);
      } else {
        ask->failed = true;
      }
      if (!ask->was_posted && (ask->failed || (ask->state && ask->interfaces))) {
        ask->was_posted = post = true;
        ask->posted = ask;
      }
    }
    if (post) g_idle_add_full(G_PRIORITY_DEFAULT, &finish_posted, ask.get(), nullptr);
  };
}

void call(ShellBackend& backend, const char* command, CommandReply::Deliver deliver) {
  const CommandReply reply(command, std::move(deliver));
  // A call the backend does not take is left unanswered by it: the answer is ours to give.
  if (!backend.invoke(command, "{}", reply)) reply.reject("not a command");
}

}  // namespace

void ask_first_state(ShellBackend& backend, std::chrono::milliseconds wait,
                     std::function<void(std::optional<std::string>)> done) {
  auto ask = std::make_shared<Ask>();
  ask->done = std::move(done);
  ask->deadline = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer held) -> gboolean {
        guard_callback("serving the page without its first state", [&] {
          Ask& a = **static_cast<Held*>(held);
          a.deadline = 0;  // this source ends with this call
          finish(a);
        });
        return G_SOURCE_REMOVE;
      },
      new Held(ask), release_held);
  // Both the deadline and the answers finish from the main loop, so never before both calls are made.
  call(backend, "get_state", deliver_into(ask, &Ask::state));
  call(backend, "list_interfaces", deliver_into(ask, &Ask::interfaces));
}

std::string with_first_state(std::string html, std::string_view first_state) {
  const std::size_t body_end = html.rfind("</body>");
  if (body_end == std::string::npos) return html;
  std::string block = "<script type=\"application/json\" id=\"first-state\">";
  block.reserve(block.size() + first_state.size() + 16);
  for (const char c : first_state) {
    if (c == '<') {
      block += "\\u003c";
    } else {
      block += c;
    }
  }
  block += "</script>\n";
  html.insert(body_end, block);
  return html;
}

}  // namespace quilvo::shell
