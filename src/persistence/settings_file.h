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

// Writes `text` (the settings as pretty JSON) to "settings.json" in `data_dir` (created for its owner
// only) with the atomic write. A file there that load_settings would not take (a user's typo) is set
// aside first as "settings.json.unreadable", never written over (replace_record_file). Blocks on the
// write; never throws; reports nothing but the standard error lines of those two steps.
void save_settings_file(const std::filesystem::path& data_dir, std::string_view text) noexcept;

}  // namespace quilvo
