/*
 * Converts a download's saved record to and from JSON. Reading decodes first, then holds the
 * decoded record to three limits in turn; the first one broken empties the value and leaves an
 * error in its place.
 */
#include "persistence/persisted_download.h"

#include <cstdint>

#include "downloader/url_text.h"

namespace quilvo {

std::optional<std::string> write_persisted_json(const PersistedDownload& record) noexcept {
  return encode_json(record, JsonLayout::Pretty);
}

namespace {

// True when the counts add up to more than a 64-bit count holds.
bool sum_overflows(const std::vector<std::uint64_t>& counts) noexcept {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : counts) {
    // Compared with the room left, since adding first could wrap unnoticed: at a sum of UINT64_MAX
    // - 1, a count of 1 fits and 2 does not.
    if (c > UINT64_MAX - sum) return true;
    sum += c;
  }
  return false;
}

void refuse(Decoded<PersistedDownload>& out, const std::string& found, const std::string& expected) noexcept {
  // Dropped before the message is built, so running out of memory there still refuses the record.
  out.value.reset();
  try {
    out.error = {codec::invalid_value(found, expected), 0, 0};
  } catch (...) {
  }
}

}  // namespace

Decoded<PersistedDownload> persisted_download_from_text(std::string_view text) noexcept {
  auto out = decode_json<PersistedDownload>(text);
  if (!out.value) return out;
  try {
    if (const std::size_t length = out.value->url.size(); length > kMaxAddressBytes) {
      refuse(out, "an address of " + std::to_string(length) + " bytes",
             "at most " + std::to_string(kMaxAddressBytes) + " bytes");
    } else if (const auto segments = out.value->segments; segments > kMaxSavedSegments) {
      refuse(out, "integer `" + std::to_string(segments) + "`",
             "at most " + std::to_string(kMaxSavedSegments) + " segments");
    } else if (sum_overflows(out.value->seg_progress)) {
      // No download of the program's holds that many bytes, and its byte counter would wrap.
      refuse(out, "`seg_progress`", "counts whose sum fits in 64 bits");
    }
  } catch (...) {
    // The message pieces can throw before `refuse` is entered; without this an over-limit record
    // would be returned as good.
    out.value.reset();
  }
  return out;
}

PersistedDownload paused_record(PersistedDownload record) {
  record.state = "paused";
  // `hash_valid` and `expected_sha256` are kept.
  record.completed_at.reset();
  record.sha256.reset();
  return record;
}

bool is_plain_name(std::string_view name) noexcept {
  // Dots matter only as the whole name: "a..b" passes, ".." does not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace quilvo
