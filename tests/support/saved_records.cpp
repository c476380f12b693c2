/*
 * Makes the ids and paths under which tests find saved records, and reads those files back through
 * the program's own parsers, turning text that does not parse into a test failure.
 */
#include "support/saved_records.h"

#include <gtest/gtest.h>

#include "persistence/history_list.h"
#include "support/content.h"
#include "support/temp_dir.h"

namespace quilvo::testing {

std::string record_id(std::string_view name) {
  std::string hex = sha256_hex(name).substr(0, 32);
  hex[12] = '4';
  // The character's code picks one of the four digits a UUID allows here: 'c' is 99, 99 % 4 is 3,
  // giving 'b'.
  hex[16] = "89ab"[hex[16] % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

DownloadFiles download_files(const std::filesystem::path& data_dir, std::string_view id,
                             const std::filesystem::path& dest_path) {
  return {task_state_path(data_dir, id), sidecar_path(dest_path)};
}

std::optional<PersistedDownload> saved_record_at(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto read = persisted_download_from_text(read_file(file));
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(read.ok()) << file << ": " << read.error.message;
  return read.value;
}

std::vector<HistoryEntry> saved_history_in(const std::filesystem::path& data_dir) {
  auto read = history_from_text(read_file(data_dir / kHistoryFileName));
  EXPECT_TRUE(read.ok()) << read.error.message;
  return read.value.value_or(std::vector<HistoryEntry>{});
}

}  // namespace quilvo::testing
