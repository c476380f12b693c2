#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilvo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to 0, read it
// back). Another process may still take it: peers that need a fixed port
// check that they themselves listen and retry with a new one.
std::uint16_t free_port();

// True once host:port accepts a TCP connection, false at the deadline.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

// Percent-encodes everything but RFC 3986 unreserved characters, for query values
// such as etag=%22abc%22 or lm=Wed%2C%2021%20Oct%202015...
std::string url_escape(std::string_view text);

}  // namespace quilvo::testing
