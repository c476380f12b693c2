#pragma once
// Serves the embedded page on our own scheme (quilvo://app/...) in one web context, with its content
// type and security headers. Nothing is ever read from the file system or the network.
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/first_state.h"

namespace quilvo::shell {

// Gives the page's first state (first_state.h) to `done` once, on the main thread: nullopt for none.
using FirstStateSource = std::function<void(FirstStateDone done)>;

// Registers the scheme, marked secure and CORS-enabled (ES modules on a custom scheme need it).
// The document (the one HTML file) is served once `first_state` has given the state to put in it,
// or without one when it gives none; an empty `first_state` serves it at once, as it is built.
// Main thread, once per context.
void register_page_scheme(WebKitWebContext* context, FirstStateSource first_state);

}  // namespace quilvo::shell
