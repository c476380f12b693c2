#pragma once
// Reading back what the program saved, for tests that check its record files and history.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/history_entry.h"
#include "persistence/persisted_download.h"
#include "persistence/task_records.h"

namespace quilvo::testing {

// An id of the form the program gives ids (a version-4 UUID), the same for the same name: records a
// test writes must have one to be read back at all.
std::string record_id(std::string_view name);

// Where the program keeps the records of the download `id` with destination `dest_path`: its task
// state file in `data_dir`, and the sidecar beside the destination.
DownloadFiles download_files(const std::filesystem::path& data_dir, std::string_view id,
                             const std::filesystem::path& dest_path);

// The record in `file`, none when the file is missing; a file that does not read as a record fails
// the test (and gives none).
std::optional<PersistedDownload> saved_record_at(const std::filesystem::path& file);

// The entries of "history.json" in `data_dir`; a file that does not read as a history fails the test
// (and gives no entries).
std::vector<HistoryEntry> saved_history_in(const std::filesystem::path& data_dir);

}  // namespace quilvo::testing
