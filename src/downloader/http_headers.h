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

}  // namespace quilvo
