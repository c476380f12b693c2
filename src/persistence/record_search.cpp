#include "persistence/record_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "downloader/file_naming.h"
#include "persistence/json_file.h"
#include "persistence/spread.h"
#include "persistence/task_records.h"

namespace quilvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSidecarSuffix = ".quilvo.json";
// Reading and parsing the records found costs as much as the walk; a few readers share it.
constexpr std::size_t kSidecarReaders = 8;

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

// Every record read from disk comes through here, so the id is judged here: only the form the
// program gives ids is taken. Paths are built from ids ("<id>.json" in the data folder), and an id of
// any other form could name another file there ("settings", "history").
std::optional<PersistedDownload> read_record(const fs::path& file) {
  auto read = read_record_as<PersistedDownload>(file, kMaxRecordFileBytes, persisted_download_from_text);
  if (!read.ok() || !*read || !is_uuid_v4((*read)->id)) return std::nullopt;
  return std::move(*read);
}

// A finished download's record: completed, or failed its digest check. Such a download has no task
// state file (its file is whole, there is nothing to resume), so its sidecar is all that brings it back.
bool finished_record(const PersistedDownload& record) {
  return record.state == "completed" || (record.state == "failed" && record.hash_valid == false);
}

// The record at `walked` (the walk's path, whose folder resolves to `real_folder` inside `real_root`),
// when it is a finished download's own sidecar.
std::optional<PersistedDownload> own_completed_sidecar(const fs::path& walked, const fs::path& real_folder,
                                                       bool is_link, const fs::path& real_root) {
  // A plain file's real path is its real folder's; a link is followed only when it ends inside the root.
  fs::path real = real_folder / walked.filename();
  if (is_link) {
    auto target = resolved(walked);
    if (!target || !inside(*target, real_root, true)) return std::nullopt;
    real = std::move(*target);
  }
  auto record = read_record(real);  // `real` is the resolved path: no link is left in it
  if (!record || !finished_record(*record)) return std::nullopt;
  if (!is_plain_name(record->filename)) return std::nullopt;
  const fs::path dest(record->dest_path);
  if (dest.filename() != record->filename) return std::nullopt;
  // A rehash reads the destination and a resume writes it: a link there would lend them another file.
  if (!may_replace(dest).ok()) return std::nullopt;
  // For an absolute destination the sidecar lies in the destination's own folder: when the path the
  // program will write and delete later is the walked one, both are where the walk found them.
  const fs::path own = sidecar_path(dest);
  if (dest.is_absolute() && !is_link && own == walked) return record;
  const auto own_real = resolved(own);
  const auto dest_folder = resolved(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
  if (!own_real || *own_real != real || !dest_folder || !inside(*dest_folder, real_root, false)) return std::nullopt;
  return record;
}

// One folder's entries in listing order; an error ends the listing.
class FolderListing {
 public:
  explicit FolderListing(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  const dirent* next() { return dir_ == nullptr ? nullptr : ::readdir(dir_); }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

struct EntryKind {
  bool folder = false;  // after following links
  bool link = false;    // the entry itself is a link, or its kind could not be read
};

// From the listing's own type where it gives one; a link, or a file system that gives none, costs a
// look at the entry. An entry that cannot be looked at counts as a file reached through a link, so
// that it is only read where its real path is checked.
EntryKind kind_of(const FolderListing& listing, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return {true, false};
    case DT_REG:
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK: return {false, false};
    default: break;
  }
  struct stat own {};
  if (::fstatat(listing.fd(), entry.d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) return {false, true};
  if (!S_ISLNK(own.st_mode)) return {S_ISDIR(own.st_mode), false};
  struct stat target {};
  return {::fstatat(listing.fd(), entry.d_name, &target, 0) == 0 && S_ISDIR(target.st_mode), true};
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
      auto record = read_record(it->path());
      if (record && record->id == stem) found.push_back(std::move(*record));
    }
  } catch (...) {
    // Out of memory while listing: what was gathered stands.
  }
  return found;
}

std::vector<PersistedDownload> find_completed_sidecars(const fs::path& root) {
  const auto real_root = resolved(root);
  if (!real_root) return {};
  // Files named like a record, in walk order: where the walk found it, its folder's real path, and
  // whether the entry is a link (or could not be looked at).
  struct Candidate {
    fs::path walked;
    fs::path real_folder;
    bool is_link;
  };
  std::vector<Candidate> candidates;
  try {
    struct Pending {
      fs::path path;
      std::size_t depth;
      // Known without asking the file system when every step to it was a real folder; a folder
      // reached through a link is resolved when its turn comes.
      std::optional<fs::path> real;
    };
    std::vector<Pending> stack{{root, 0, real_root}};
    std::unordered_set<std::string> listed;  // real paths of the folders listed so far
    while (!stack.empty()) {
      Pending folder = std::move(stack.back());
      stack.pop_back();
      const auto real = folder.real ? std::move(folder.real) : resolved(folder.path);
      if (!real || !inside(*real, *real_root, false) || !listed.insert(real->native()).second) continue;
      // Listed with the plain calls: a Downloads folder may hold hundreds of thousands of unrelated
      // entries, and only folders and names ending like a record are worth a path object.
      FolderListing listing(*real);
      while (const dirent* entry = listing.next()) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const EntryKind kind = kind_of(listing, *entry);
        if (kind.folder) {  // links followed; the pop checks where they lead
          if (folder.depth >= kMaxSidecarDepth) continue;
          stack.push_back(
              {folder.path / name, folder.depth + 1, kind.link ? std::nullopt : std::optional<fs::path>(*real / name)});
          continue;
        }
        if (name.ends_with(kSidecarSuffix)) candidates.push_back({folder.path / name, *real, kind.link});
      }
    }
  } catch (...) {
    // Out of memory while walking: the candidates gathered stand.
  }
  // Each candidate is judged on its own, so they are read side by side and kept in walk order.
  std::vector<std::optional<PersistedDownload>> read(candidates.size());
  run_spread(candidates.size(), kSidecarReaders, [&](std::size_t i) {
    try {
      const Candidate& c = candidates[i];
      read[i] = own_completed_sidecar(c.walked, c.real_folder, c.is_link, *real_root);
    } catch (...) {
      // Out of memory while reading this one: it is not taken.
    }
  });
  std::vector<PersistedDownload> found;
  try {
    for (auto& r : read)
      if (r) found.push_back(std::move(*r));
  } catch (...) {
  }
  return found;
}

}  // namespace quilvo
