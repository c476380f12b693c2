#pragma once
// Serves the embedded page on our own scheme (quilvo://app/...) in one web context, with its content
// type and security headers. Nothing is ever read from the file system or the network.
#include <webkit2/webkit2.h>

namespace quilvo::shell {

// Registers the scheme, marked secure and CORS-enabled (ES modules on a custom scheme need it).
// Main thread, once per context.
void register_page_scheme(WebKitWebContext* context);

}  // namespace quilvo::shell
