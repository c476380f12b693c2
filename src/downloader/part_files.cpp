/*
 * Names, measures and deletes a download's part files, deriving each path from the destination's
 * folder, the stored name and an index.
 */
#include "downloader/part_files.h"

#include "downloader/file_naming.h"
#include "downloader/file_ops.h"

namespace quilvo {

PartFiles PartFiles::beside(const std::filesystem::path& dest, std::uint64_t count) {
  return PartFiles{dest, part_name_text(dest), count};
}

std::filesystem::path PartFiles::path(std::uint64_t index) const {
  return dest.parent_path() / (name + ".part" + std::to_string(index));
}

std::uint64_t PartFiles::total_length() const {
  std::uint64_t sum = 0;
  // The loop covers only `count` parts: with 3, ".part0" to ".part2". Parts numbered higher are
  // neither measured here nor deleted by remove().
  for (std::uint64_t i = 0; i < count; ++i) sum += file_length_or_zero(path(i));
  return sum;
}

void PartFiles::remove() const {
  for (std::uint64_t i = 0; i < count; ++i) remove_quietly(path(i));
}

void PartFiles::discard() const {
  remove_quietly(dest);
  remove();
}

std::string part_name_text(const std::filesystem::path& dest_path) {
  const std::string last = dest_path.filename().native();
  // An empty or non-UTF-8 name falls back to a fixed one, so such destinations in one folder get
  // the same part names.
  if (last.empty() || !is_valid_utf8(last)) return "download";
  return last;
}

}  // namespace quilvo
