#pragma once
// "settings.json" in the data folder: the program-wide settings as the start-up reads them.
#include <filesystem>
#include <string_view>

#include "downloader/records.h"

namespace quilvo {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The settings of "settings.json", exactly as written (no value is clamped or trimmed), read by the
// codec's strict rules as an AppSettings object or array. A missing, unreadable, oversized or refused
// file gives the built-in settings (AppSettings{}) whole: a partly valid file contributes nothing.
// Never writes, never fails, reports nothing.
AppSettings load_settings(const std::filesystem::path& data_dir);

}  // namespace quilvo
