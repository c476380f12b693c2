/*
 * Gives a download state its record name and tells final states from open ones; a value outside
 * the enumeration reads as "queued" and not final.
 */
#include "downloader/download_state.h"

#include <array>

namespace quilvo {

namespace {
// Indexed by the enumerator's value, so the order must follow DownloadState: Paused is 2 and finds
// "paused".
constexpr std::array<std::string_view, 6> kNames = {"queued", "running", "paused", "completed", "failed", "cancelled"};
}

std::string_view state_name(DownloadState s) noexcept {
  auto i = static_cast<std::size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("queued");
}

bool is_final(DownloadState s) noexcept {
  switch (s) {
    case DownloadState::Queued:
    case DownloadState::Running:
    case DownloadState::Paused: return false;
    case DownloadState::Completed:
    case DownloadState::Failed:
    case DownloadState::Cancelled: return true;
  }
  return false;
}

}  // namespace quilvo
