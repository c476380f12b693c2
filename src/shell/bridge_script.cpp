/*
 * Holds the JavaScript installed in the page and builds the strings that cross to it. Calls come
 * back as an envelope from answer_envelope, whose first character the script's settle() reads
 * before it parses or throws the rest. Events go out through event_delivery_script, which writes
 * each name and payload with append_js_string_literal into a single call of __quilvoDeliver. The
 * escaping relies on utf8_sequence_length to tell well-formed sequences from stray bytes, so the
 * finished script is valid UTF-8 whatever bytes the payloads hold.
 */
#include "shell/bridge_script.h"

#include <cstdio>

namespace quilvo::shell {
namespace {

// Everything the page may reach is captured at document start, so nothing the page defines later can
// change how calls are sent or events parsed.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.quilvo) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quilvo;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const logError = console.error.bind(console);
  const listeners = new Map();

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function settle(answer) {
    if (typeof answer !== 'string' || answer.length === 0) throw 'invalid answer from the shell';
    const body = answer.slice(1);
    if (answer[0] !== '1') throw body;
    try { return parse(body); } catch (_) { throw 'invalid answer from the shell'; }
  }

  function call(command, args) {
    const name = String(command);
    let argsJson;
    try {
      argsJson = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('invalid args for command ' + name + ': ' + text(e));
    }
    if (argsJson === undefined) argsJson = 'null';
    let sent;
    try { sent = post([name, argsJson]); } catch (e) { return Promise.reject(text(e)); }
    return Promise.resolve(sent).then(settle, (e) => { throw text(e); });
  }

  function deliver(batch) {
    for (let i = 0; i < batch.length; i++) {
      const name = batch[i][0];
      const set = listeners.get(name);
      if (!set || set.size === 0) continue;
      let payload;
      try { payload = parse(batch[i][1]); } catch (e) { logError('[quilvo bridge] unreadable event', name); continue; }
      for (const handler of Array.from(set)) {
        try { handler({ event: name, payload: payload }); } catch (e) { logError('[quilvo bridge] listener failed', e); }
      }
    }
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return call('event_listen', { event: name }).then(() => {
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      const entry = (e) => handler(e);
      set.add(entry);
      return () => { set.delete(entry); };
    });
  }

  // The drag region: a press that moves a few pixels with the button held moves the window; a double
  // press maximises or restores it. A plain click does nothing.
  let press = null;
  window.addEventListener('mousedown', (e) => {
    press = null;
    if (e.button !== 0 || !e.target || typeof e.target.closest !== 'function') return;
    if (!e.target.closest('[data-quilvo-drag-region]')) return;
    if (e.detail === 2) { call('window_toggle_maximize').catch(() => {}); return; }
    press = { x: e.screenX, y: e.screenY };
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
    press = null;
    call('window_start_drag').catch(() => {});
  }, true);
  window.addEventListener('mouseup', () => { press = null; }, true);

  Object.defineProperty(window, '__quilvoDeliver', { value: deliver });
  Object.defineProperty(window, 'quilvo', {
    enumerable: true,
    value: Object.freeze({
      invoke: (command, args) => call(command, args),
      listen: listen,
      window: Object.freeze({
        setProgress: (state, percent) => call('window_set_progress', { state: state, percent: percent }).then(() => undefined),
      }),
    }),
  });
})();
)JS";

void append_escaped_code_point(std::string& out, unsigned code_point) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code_point);
  out += buf;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not well-formed (overlong, surrogate, too
// large or cut short).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  unsigned cp = 0;
  // The leads 0xc0 and 0xc1 are left out because they could only spell values below 0x80, which
  // need one byte. A continuation byte (0x80 to 0xbf) in lead position matches no branch and gives
  // 0.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1fu;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0fu;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07u;
  } else return 0;
  // Must come before the loop below, which reads up to s[i + len - 1] without a further bounds
  // check.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: for e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (byte(i + k) & 0x3fu);
  }
  // Overlong forms show up only in the finished value: e0 80 80 decodes to 0 and is refused, as is
  // f4 90 80 80, which gives 0x110000. Two-byte sequences need no test, since their lowest lead
  // already gives 0x80.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  return len;
}

// Writes `text` as a string literal straight onto `out`: the event script carries every payload of a
// batch, so no payload is copied through a string of its own first.
void append_js_string_literal(std::string& out, std::string_view text) {
  out += '"';
  // The loop header does not advance i, so each path through the body must: by one for ASCII or a
  // bad byte, by len for a whole sequence.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) append_escaped_code_point(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    // Only the one bad byte is skipped, so the bytes after it are examined afresh and a valid
    // character there survives. The bytes e2 82 followed by 'A' give two replacement characters
    // and then A.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    // These are U+2028 and U+2029, legal inside JSON strings but line ends to older JavaScript
    // engines, where they would break the literal and with it the whole script.
    if (seq == "\xe2\x80\xa8") out += "\\u2028";
    else if (seq == "\xe2\x80\xa9") out += "\\u2029";
    else out += seq;
    i += len;
  }
  out += '"';
}

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the life of the
// process.
std::string_view bridge_script() { return kBridge; }

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  // The reserve above covers the text and its two quotes; each escape adds more, and the string
  // grows by itself when they exceed it.
  append_js_string_literal(out, text);
  return out;
}

std::string event_delivery_script(const std::vector<std::pair<std::string, std::string>>& events) {
  constexpr std::string_view kHead = "window.__quilvoDeliver([";
  // Every quote of a JSON payload gains a backslash, about a tenth of a record's bytes: room for that
  // and the punctuation around each event, so the script is allocated once.
  std::size_t size = kHead.size() + 3;
  // The last 8 covers the two brackets, the inner comma, four quotes and the comma between events;
  // the 3 added to the head is the closing "]);". A payload of 800 bytes gets 100 spare bytes for
  // backslashes. A low estimate costs only another allocation.
  for (const auto& [name, payload] : events) size += name.size() + payload.size() + payload.size() / 8 + 8;
  std::string script;
  script.reserve(size);
  script += kHead;
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    append_js_string_literal(script, name);
    script += ',';
    // The payload is already JSON and is escaped once more as a string: {"a":1} is written as
    // "{\"a\":1}", and the page's parse() undoes the second layer.
    append_js_string_literal(script, payload);
    script += ']';
  }
  script += "]);";
  return script;
}

std::string answer_envelope(bool ok, std::string_view text) {
  // The marker is always present, so even an empty error text gives "0", which settle() takes as a
  // rejection instead of an invalid answer. A successful null is "1null".
  std::string envelope(1, ok ? '1' : '0');
  envelope += text;
  return envelope;
}

}  // namespace quilvo::shell
