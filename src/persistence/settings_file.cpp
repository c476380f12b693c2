#include "persistence/settings_file.h"

#include "persistence/json_file.h"
#include "persistence/persisted_download.h"
#include "persistence/record_fields.h"

namespace quilvo {

namespace {

Decoded<AppSettings> settings_from_text(std::string_view text) noexcept { return decode_json<AppSettings>(text); }

}  // namespace

AppSettings load_settings(const std::filesystem::path& data_dir) {
  // A settings file is as small as a record: the record files' bound keeps a stray huge file unread.
  auto read = read_record_as<AppSettings>(data_dir / kSettingsFileName, kMaxRecordFileBytes, settings_from_text);
  if (!read.ok() || !*read) return {};
  return std::move(**read);
}

void save_settings_file(const std::filesystem::path& data_dir, std::string_view text) noexcept {
  replace_record_file<AppSettings>(data_dir / kSettingsFileName, text, FolderAccess::OwnerOnly, kMaxRecordFileBytes,
                                   settings_from_text);
}

}  // namespace quilvo
