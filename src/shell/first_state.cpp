#include "shell/first_state.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "downloader/json_input.h"
#include "shell/callback_guard.h"
#include "shell/page_queue.h"

namespace quilvo::shell {
namespace {

// Main thread only: the answers come from the backend's threads through the ask's own queue.
struct Ask {
  std::optional<std::string> state;
  std::optional<std::string> interfaces;
  bool failed = false;
  // Emptied when called, so the first of the answers and the deadline wins.
  FirstStateDone done;
  guint deadline = 0;  // the deadline's source, 0 once it ran or was removed
};

using Held = std::shared_ptr<Ask>;

// The call ids of the two answers on the ask's queue.
constexpr std::uint64_t kStateCall = 0;
constexpr std::uint64_t kInterfacesCall = 1;

void release_held(gpointer held) { delete static_cast<Held*>(held); }

void finish(Ask& ask) {
  if (!ask.done) return;
  std::optional<std::string> first;
  // Each answer must be one JSON text by itself: text that is not JSON would break the data block,
  // and two that are not could still make a whole that is ("1,\"x\":2" as the state). The page then
  // asks as it can without a first state.
  if (!ask.failed && ask.state && ask.interfaces && ask.state->size() + ask.interfaces->size() <= kFirstStateMaxBytes &&
      is_json_text(*ask.state) && is_json_text(*ask.interfaces)) {
    first = "{\"state\":" + *ask.state + ",\"interfaces\":" + *ask.interfaces + "}";
  }
  if (ask.deadline != 0) g_source_remove(ask.deadline);
  ask.deadline = 0;
  auto done = std::move(ask.done);
  ask.done = nullptr;
  done(std::move(first));
}

void take(Ask& ask, const std::vector<PageMessage>& answers) {
  for (const PageMessage& answer : answers) {
    if (!answer.ok) {
      ask.failed = true;
    } else {
      (answer.call_id == kStateCall ? ask.state : ask.interfaces) = answer.text;
    }
  }
  if (ask.failed || (ask.state && ask.interfaces)) finish(ask);
}

void call(ShellBackend& backend, const char* command, std::uint64_t call_id, const std::shared_ptr<PageQueue>& queue) {
  const CommandReply reply(command, [queue, call_id](bool ok, std::string text) {
    queue->push({PageMessage::Kind::Answer, call_id, ok, {}, std::move(text)});
  });
  // A call the backend does not take is left unanswered by it: the answer is ours to give.
  if (!backend.invoke(command, "{}", reply)) reply.reject("not a command");
}

}  // namespace

void ask_first_state(ShellBackend& backend, std::chrono::milliseconds wait, FirstStateDone done) {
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
  // Both the deadline and the queue's consumer run from the main loop, so never before both calls
  // are made.
  const std::shared_ptr<PageQueue> queue = PageQueue::create();
  queue->set_consumer([ask](std::vector<PageMessage>& answers) { take(*ask, answers); });
  call(backend, "get_state", kStateCall, queue);
  call(backend, "list_interfaces", kInterfacesCall, queue);
}

// Main thread only, like the supply.
struct FirstStateSupply::Early {
  bool answered = false;
  std::optional<std::string> answer;
  FirstStateDone waiting;  // the document that took this ask before its answer came
};

FirstStateSupply::FirstStateSupply(ShellBackend& backend, std::chrono::milliseconds wait)
    : backend_(backend), wait_(wait) {}

void FirstStateSupply::ask_early() {
  if (early_) return;
  auto early = std::make_shared<Early>();
  early_ = early;
  // Held by the ask's own sources, so the answer has a place to go whichever way the supply went.
  ask_first_state(backend_, wait_, [early](std::optional<std::string> first) {
    early->answered = true;
    early->answer = std::move(first);
    FirstStateDone done = std::move(early->waiting);
    early->waiting = nullptr;
    if (done) done(std::move(early->answer));
  });
}

void FirstStateSupply::serve(FirstStateDone done) {
  const std::shared_ptr<Early> early = std::move(early_);
  early_ = nullptr;
  if (!early) {
    ask_first_state(backend_, wait_, std::move(done));
  } else if (early->answered) {
    done(std::move(early->answer));
  } else {
    early->waiting = std::move(done);
  }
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
