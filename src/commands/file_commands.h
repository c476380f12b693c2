#pragma once
// The commands on files on disk: a download's digest taken again, its folder shown in the desktop's
// file manager, and two files compared. Failures are the Spanish texts the page shows unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "downloader/download_manager.h"
#include "downloader/result.h"

namespace quilvo {

struct RehashResult {
  std::string sha256;
  std::optional<bool> hash_valid;
  bool changed = false;
};

struct CompareResult {
  std::string a_path;
  std::string b_path;
  std::uint64_t a_size = 0;
  std::uint64_t b_size = 0;
  std::optional<std::string> a_sha256;
  std::optional<std::string> b_sha256;
  bool identical = false;
};

// Keys in declaration order.
nlohmann::ordered_json to_json(const RehashResult& result);
nlohmann::ordered_json to_json(const CompareResult& result);

// Blocks while the file is read. A destination that is no longer a regular file (a FIFO, a device, a
// folder) is refused with "no se pudo leer el archivo en disco: ya no es un archivo normal" without
// being opened for reading; one that cannot be read fails with "no se pudo leer el archivo en disco
// (¿fue movido o eliminado?)".
Result<RehashResult> rehash_download(DownloadManager& manager, const std::string& id);
Result<Unit> reveal_in_finder(DownloadManager& manager, const std::string& id);
// Blocks while both files are read. A side that cannot be looked at fails with "no se pudo leer A: "
// (or B) and the system's words; one that is no regular file with "A no es un archivo" (or B), and
// it is never opened for reading, so a FIFO or a device cannot hold the call up.
Result<CompareResult> compare_files(const std::string& a, const std::string& b);

}  // namespace quilvo
