#pragma once
// Case rules for protocol text (schemes, header names, FTP verbs, hex digests): ASCII letters only,
// whatever the locale, so a byte of UTF-8 text is never changed by them.
#include <algorithm>
#include <string>
#include <string_view>

namespace quilvo {

constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace quilvo
