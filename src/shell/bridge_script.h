#pragma once
// The page's side of the bridge and the texts the shell sends across it. Pure: no GTK.
//
// Page -> shell: window.webkit.messageHandlers.quilvo.postMessage([command, argsJson]) returns a
// promise of one string: "1" followed by the result's JSON, or "0" followed by the error text. The
// injected script turns that into a promise resolved with the parsed value or rejected with the
// plain text.
// Shell -> page: window.__quilvoDeliver([[name, payloadJson], ...]) with every name and payload
// written as a JavaScript string literal; the bridge parses each payload with JSON.parse, so no
// payload text is ever read as script.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvo::shell {

inline constexpr std::string_view kMessageHandlerName = "quilvo";

// The script injected at document start into the top frame: defines window.quilvo (invoke, listen,
// window.setProgress) and the window-drag region of the page.
std::string_view bridge_script();

// `text` as a double-quoted JavaScript string literal: quotes, backslashes, control characters,
// U+2028 and U+2029 escaped, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string js_string_literal(std::string_view text);

// The script that hands a batch of events (name, JSON payload) to the bridge, in order.
std::string event_delivery_script(const std::vector<std::pair<std::string, std::string>>& events);

// The string a call's promise receives, as described above.
std::string answer_envelope(bool ok, std::string_view text);

}  // namespace quilvo::shell
