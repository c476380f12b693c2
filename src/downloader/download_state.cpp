#include "downloader/download_state.h"

#include <array>

namespace quilvo {

namespace {
constexpr std::array<std::string_view, 6> kNames = {"queued", "running", "paused",
                                                     "completed", "failed", "cancelled"};
}

std::string_view state_name(DownloadState s) noexcept {
  auto i = static_cast<std::size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("queued");
}

bool state_from_name(std::string_view name, DownloadState& out) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) {
      out = static_cast<DownloadState>(i);
      return true;
    }
  }
  return false;
}

}  // namespace quilvo
