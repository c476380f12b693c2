#include "persistence/settings_file.h"

#include "persistence/json_file.h"
#include "persistence/persisted_download.h"
#include "persistence/record_fields.h"

namespace quilvo {

AppSettings load_settings(const std::filesystem::path& data_dir) {
  // A settings file is as small as a record: the record files' bound keeps a stray huge file unread.
  const auto text = read_bounded_file(data_dir / kSettingsFileName, kMaxRecordFileBytes);
  if (!text) return {};
  auto read = decode_json<AppSettings>(*text);
  return read.ok() ? std::move(*read.value) : AppSettings{};
}

}  // namespace quilvo
