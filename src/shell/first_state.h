#pragma once
// The page's first state, served inside the document that shows it. The page then builds its
// download cards while the document is read, so they are in its first frame, instead of drawing the
// page empty, waiting a round trip and drawing it again (bench/README.md). The page still asks for
// the state itself once it listens for events, and that answer replaces this one: whatever changed
// in between (an event sent before the page listened) is drawn then.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_backend.h"

namespace quilvo::shell {

// How long the document waits for the first state. Past it the document goes without, and the page
// asks as it always could.
inline constexpr std::chrono::milliseconds kFirstStateWait{200};

// The largest state served in the document (some 60 to 90 downloads). A longer list goes without: the
// page would build every card before its first paint, and with a thousand downloads the window stayed
// blank for 1.07 s instead of showing the page at 0.2 s and its cards after (bench/README.md).
inline constexpr std::size_t kFirstStateMaxBytes = 64 * 1024;

// Gets a first state once: {"state":...,"interfaces":...} as compact JSON, or nullopt for none.
using FirstStateDone = std::function<void(std::optional<std::string>)>;

// Asks `backend` for "get_state" and "list_interfaces", the page's own first calls, and calls `done`
// once, on the main thread, with {"state":...,"interfaces":...} (compact JSON), or with nullopt when
// either call is unknown or refused, answers something that is not one JSON text, is not answered within
// `wait`, or when the two answers pass kFirstStateMaxBytes. Main thread; never blocks; `done` runs
// from the main loop, never inside this call. An exception from `backend.invoke` goes to the caller,
// as it would from a call of the page.
void ask_first_state(ShellBackend& backend, std::chrono::milliseconds wait, FirstStateDone done);

// Where each document gets its first state: asked for when its load starts (`ask_early`), so the
// answer is in, or on its way, when WebKit asks for the document a few milliseconds later, instead
// of the document waiting for both answers to pass through this thread's loop from then. The early
// answer is for the next document only. Main thread only; never blocks.
class FirstStateSupply {
 public:
  // `backend` must outlive the supply; `wait` bounds every ask, as ask_first_state's.
  FirstStateSupply(ShellBackend& backend, std::chrono::milliseconds wait);

  // Asks now, for the next document. Does nothing while an early answer waits to be taken. An
  // exception from `backend.invoke` goes to the caller.
  void ask_early();

  // The first state for a document, to `done` once (as ask_first_state's): the early answer when one
  // was asked for, at once when it is in (within this call) or as soon as it comes; else asked for now.
  void serve(FirstStateDone done);

 private:
  struct Early;
  ShellBackend& backend_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<Early> early_;  // the early ask not yet taken by a document, or null
};

// `html` with `first_state` in a JSON data block (<script type="application/json"
// id="first-state">) just before its last "</body>". Every "<" in it is written as \u003c, which in
// JSON can only stand inside a string, so no name or address in the state can end the element or
// open a comment. A data block runs nothing, so the page's script policy is untouched. `html` is
// returned as it is when it has no "</body>".
std::string with_first_state(std::string html, std::string_view first_state);

}  // namespace quilvo::shell
