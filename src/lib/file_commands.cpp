#include "lib/file_commands.h"

namespace quilvo {

namespace {
const Error kNotYet{"no disponible todavía"};
}  // namespace

nlohmann::ordered_json to_json(const RehashResult&) { return nullptr; }
nlohmann::ordered_json to_json(const CompareResult&) { return nullptr; }
Result<RehashResult> rehash_download(DownloadManager&, const std::string&) { return kNotYet; }
Result<Unit> reveal_in_finder(DownloadManager&, const std::string&) { return kNotYet; }
Result<CompareResult> compare_files(const std::string&, const std::string&) { return kNotYet; }

}  // namespace quilvo
