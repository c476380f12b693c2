/*
 * Turns response header text into numbers and validators, and from these judges what the body of a
 * ranged answer holds. The number readers report failure as an empty optional, so a caller can
 * tell a bad value from a real 0. Validators stay in their trimmed form until
 * names_another_version normalizes them for comparison, which judge_range_answer does before it
 * looks at the offset. No state is kept between calls.
 */
#include "downloader/http_headers.h"

#include "downloader/ascii.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace quilvo {

std::string_view trim_ascii(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char other than EOF.
  const auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: with v =
    // 1844674407370955161, a next digit of 5 still fits but 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> content_range_total(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s(*value);
  auto slash = s.rfind('/');
  // Without a slash the whole value is parsed, so a bare "500" gives 500.
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  return parse_u64(s);
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  const std::string s = lower_ascii(trim_ascii(value));
  std::string_view v(s);
  if (v.substr(0, 5) == "bytes") v.remove_prefix(5);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '=')) v.remove_prefix(1);
  v = v.substr(0, v.find('/'));
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(trim_ascii(v.substr(0, dash)));
}

std::optional<std::uint64_t> parse_content_length(const HttpResponseHead& head) {
  auto v = head.readable("Content-Length");
  if (!v) return std::nullopt;
  return parse_u64(*v);
}

std::string normalize_etag(std::string_view text) {
  std::string_view s = trim_ascii(text);
  // The marker must go before the quotes, or the loop below would stop at the W: W/"abc" becomes
  // abc.
  if (s.substr(0, 2) == "W/") s.remove_prefix(2);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(trim_ascii(s));
}

Validators validators_of(const HttpResponseHead& head) {
  const auto trimmed = [&](const char* name) -> std::optional<std::string> {
    const auto v = head.readable(name);
    if (!v) return std::nullopt;
    return std::string(trim_ascii(*v));
  };
  return Validators{trimmed("ETag"), trimmed("Last-Modified")};
}

bool names_another_version(const Validators& earlier, const Validators& later) {
  // Two ETags settle the matter, even if the dates disagree.
  if (earlier.etag && later.etag) return normalize_etag(*earlier.etag) != normalize_etag(*later.etag);
  if (earlier.last_modified && later.last_modified)
    return normalize_etag(*earlier.last_modified) != normalize_etag(*later.last_modified);
  return false;
}

RangeAnswer judge_range_answer(const HttpResponseHead& head, std::optional<std::uint64_t> asked_from,
                               const Validators& started) {
  switch (head.status) {
    case 206:
      if (names_another_version(started, validators_of(head))) return RangeAnswer::OtherVersion;
      if (asked_from) {
        if (const auto range = head.readable("Content-Range")) {
          const auto start = content_range_start(*range);
          // Asked from 100, "bytes 0-499/500" ends here, as appending it would misplace every
          // byte.
          if (!start || *start != *asked_from) return RangeAnswer::StartsElsewhere;
        }
      }
      return RangeAnswer::Continues;
    case 200: return RangeAnswer::WholeFile;
    case 416: return RangeAnswer::NotSatisfiable;
    default: return RangeAnswer::OtherStatus;
  }
}

}  // namespace quilvo
