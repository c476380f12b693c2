#pragma once
// Readers of the response headers the transfers rely on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/http_client.h"

namespace quilvo {

// The text without ASCII white space at either end.
std::string_view trim_ascii(std::string_view s);
// An unsigned 64-bit decimal: an optional leading "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// First byte position of a Content-Range value ("bytes 100-199/500" gives 100).
std::optional<std::uint64_t> content_range_start(std::string_view value);
// Complete length of a Content-Range value ("bytes 0-0/500" gives 500; "*" gives none).
std::optional<std::uint64_t> content_range_total(const std::optional<std::string>& value);
std::optional<std::uint64_t> parse_content_length(const HttpResponseHead& head);
// The form of a validator used for comparison: weak marker and quotes dropped.
std::string normalize_etag(std::string_view text);

// What names one version of the remote file in the answers that carry it.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};
// The ETag and Last-Modified of an answer, trimmed; an absent or unreadable header gives none.
Validators validators_of(const HttpResponseHead& head);
// True when `later` names another version of the file than `earlier`: ETags are compared when both
// have one, weak or strong alike (normalize_etag), else Last-Modified values when both have one. A
// validator on one side only proves nothing: servers drop them from some answers. Pure.
bool names_another_version(const Validators& earlier, const Validators& later);

// What the head of an answer to a GET that resumes a file says of its body.
enum class RangeAnswer {
  Continues,        // 206 from the byte asked for: the body goes on the end of what is on disk
  OtherVersion,     // 206 whose validators name another version of the file than the run began with
  StartsElsewhere,  // 206 from another byte, or with a Content-Range that cannot be read
  WholeFile,        // 200: the body is the whole file from its first byte
  NotSatisfiable,   // 416
  OtherStatus,      // any other status
};
// Judges the final head of a GET whose Range started at `asked_from` (none when it sent no Range:
// any 206 then continues), in a run that began with the validators `started`. A part of another
// version is told first, wherever it starts; a 200 is one whole version, whichever. A 206 without a
// readable Content-Range is taken at its word. Pure.
RangeAnswer judge_range_answer(const HttpResponseHead& head, std::optional<std::uint64_t> asked_from,
                               const Validators& started);

}  // namespace quilvo
