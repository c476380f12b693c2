#include "persistence/persisted_download.h"

namespace quilvo {

std::optional<std::string> write_persisted_json(const PersistedDownload& record) noexcept {
  return encode_json(record, JsonLayout::Pretty);
}

Decoded<PersistedDownload> persisted_download_from_text(std::string_view text) noexcept {
  auto out = decode_json<PersistedDownload>(text);
  if (out.value && out.value->segments > kMaxSavedSegments) {
    const auto segments = out.value->segments;
    out.value.reset();
    try {
      out.error = {codec::invalid_value("integer `" + std::to_string(segments) + "`",
                                        "at most " + std::to_string(kMaxSavedSegments) + " segments"),
                   0, 0};
    } catch (...) {
    }
  }
  return out;
}

PersistedDownload paused_record(PersistedDownload record) {
  record.state = "paused";
  record.completed_at.reset();
  record.sha256.reset();
  return record;
}

bool is_plain_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace quilvo
