#include "persistence/record_search.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "persistence/json_file.h"
#include "persistence/task_records.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSidecarSuffix = ".quilvo.json";

// Both paths canonical; `root` itself counts as inside only when `strictly` is false.
bool inside(const fs::path& p, const fs::path& root, bool strictly) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  if (s == r) return !strictly;
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && (r.back() == '/' || s[r.size()] == '/');
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

std::optional<PersistedDownload> read_record(const fs::path& file, LastLink last) {
  const auto text = read_bounded_file(file, kMaxRecordFileBytes, last);
  if (!text) return std::nullopt;
  auto parsed = persisted_download_from_text(*text);
  return std::move(parsed.value);
}

// The record at `walked` (the walk's path, whose folder resolves to `real_folder` inside `real_root`),
// when it is a completed download's own sidecar.
std::optional<PersistedDownload> own_completed_sidecar(const fs::path& walked, const fs::path& real_folder,
                                                       bool is_link, const fs::path& real_root) {
  // A plain file's real path is its real folder's; a link is followed only when it ends inside the root.
  fs::path real = real_folder / walked.filename();
  if (is_link) {
    auto target = resolved(walked);
    if (!target || !inside(*target, real_root, true)) return std::nullopt;
    real = std::move(*target);
  }
  auto record = read_record(real, LastLink::Follow);
  if (!record || record->state != "completed") return std::nullopt;
  if (!is_plain_name(record->id) || !is_plain_name(record->filename)) return std::nullopt;
  const fs::path dest(record->dest_path);
  if (dest.filename() != record->filename) return std::nullopt;
  // For an absolute destination the sidecar lies in the destination's own folder: when the path the
  // program will write and delete later is the walked one, both are where the walk found them.
  const fs::path own = sidecar_path(dest);
  if (dest.is_absolute() && !is_link && own == walked) return record;
  const auto own_real = resolved(own);
  const auto dest_folder = resolved(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
  if (!own_real || *own_real != real || !dest_folder || !inside(*dest_folder, real_root, false))
    return std::nullopt;
  return record;
}

}  // namespace

std::vector<PersistedDownload> load_task_state_files(const fs::path& data_dir) {
  std::vector<PersistedDownload> found;
  try {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path name = it->path().filename();
      // The temporary file of an interrupted write ends in ".json.tmp" and is not a record.
      if (name.extension() != ".json" || name == "history.json") continue;
      const std::string stem = name.stem();
      if (stem == "settings") continue;
      auto record = read_record(it->path(), LastLink::Refuse);
      if (record && is_plain_name(record->id) && record->id == stem) found.push_back(std::move(*record));
    }
  } catch (...) {
    // Out of memory while listing: what was gathered stands.
  }
  return found;
}

std::vector<PersistedDownload> find_completed_sidecars(const fs::path& root) {
  std::vector<PersistedDownload> found;
  try {
    const auto real_root = resolved(root);
    if (!real_root) return found;
    struct Pending {
      fs::path path;
      std::size_t depth;
    };
    std::vector<Pending> stack{{root, 0}};
    std::unordered_set<std::string> listed;  // real paths of the folders listed so far
    while (!stack.empty()) {
      const Pending folder = std::move(stack.back());
      stack.pop_back();
      const auto real = resolved(folder.path);
      if (!real || !inside(*real, *real_root, false) || !listed.insert(real->native()).second) continue;
      std::error_code ec;
      for (fs::directory_iterator it(*real, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path walked = folder.path / it->path().filename();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {  // follows links; the pop checks where they lead
          if (folder.depth < kMaxSidecarDepth) stack.push_back({walked, folder.depth + 1});
          continue;
        }
        if (!walked.filename().native().ends_with(kSidecarSuffix)) continue;
        std::error_code link_ec;
        const bool is_link = it->is_symlink(link_ec) || link_ec;
        if (auto record = own_completed_sidecar(walked, *real, is_link, *real_root)) found.push_back(std::move(*record));
      }
    }
  } catch (...) {
    // Out of memory while walking: what was gathered stands.
  }
  return found;
}

}  // namespace quilvo
