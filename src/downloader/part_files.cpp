#include "downloader/part_files.h"

#include "downloader/file_naming.h"
#include "downloader/file_ops.h"

namespace quilvo {

std::filesystem::path part_path(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t index) {
  return dest_path.parent_path() / (file_name + ".part" + std::to_string(index));
}

std::string part_name_text(const std::filesystem::path& dest_path) {
  const std::string last = dest_path.filename().native();
  if (last.empty() || !is_valid_utf8(last)) return "download";
  return last;
}

std::uint64_t sum_part_sizes(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t count) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) sum += file_length_or_zero(part_path(dest_path, file_name, i));
  return sum;
}

void remove_part_files(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) remove_quietly(part_path(dest_path, file_name, i));
}

void discard_partial_download(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t count,
                              bool remove_parts) {
  remove_quietly(dest_path);
  if (remove_parts) remove_part_files(dest_path, file_name, count);
}

}  // namespace quilvo
