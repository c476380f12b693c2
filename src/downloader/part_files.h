#pragma once
// Part files: "<file name>.part<i>" next to the destination, the raw bytes of segment i.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quilvo {

std::filesystem::path part_path(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t index);
// The file name text of a destination: its last component, or "download" when it has none usable.
std::string part_name_text(const std::filesystem::path& dest_path);
std::uint64_t sum_part_sizes(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t count);
void remove_part_files(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t count);
void discard_partial_download(const std::filesystem::path& dest_path, const std::string& file_name, std::uint64_t count,
                              bool remove_parts);

}  // namespace quilvo
