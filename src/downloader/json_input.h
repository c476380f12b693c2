#pragma once
// JSON text that comes from outside the program (record files, request lines, the page's arguments,
// the answers a document is made from), read as the whole of its bytes.
//
// nlohmann's lexer takes a NUL byte for the end of its input, as it would end a C string, so the bytes
// after one are never looked at: "{...}\0junk" would read as "{...}". No JSON text holds a NUL byte
// (inside a string one must be written \u0000), so every reader of outside text goes through here or
// looks for one with first_nul before it parses.
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quilvo {

// Where the first NUL byte of `text` stands, or npos when it has none.
inline std::size_t first_nul(std::string_view text) noexcept { return text.find('\0'); }

// `text` parsed whole as one JSON value, or a discarded value when it is no JSON text (a NUL byte
// anywhere in it included). `callback` is nlohmann's parser callback, as for json::parse. Throws only
// what allocation or `callback` throws.
inline nlohmann::json parse_json_text(std::string_view text, nlohmann::json::parser_callback_t callback = nullptr) {
  if (first_nul(text) != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, std::move(callback), false);
}

// True when `text` is exactly one JSON text. Builds nothing. Throws only what allocation throws.
inline bool is_json_text(std::string_view text) {
  return first_nul(text) == std::string_view::npos && nlohmann::json::accept(text);
}

// Feeds a text to nlohmann's parser (sax_parse) one byte at a time and notes how far it got, so a
// reader can tell where in the text an event came. The lexer reads one byte past a number before it
// reports it (and none past a string, a literal or a bracket).
struct TrackedChars {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** reached = nullptr;  // after each step, the byte the lexer reads next

  reference operator*() const { return *p; }
  TrackedChars& operator++() {
    *reached = ++p;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedChars& o) const { return p == o.p; }
};

}  // namespace quilvo
