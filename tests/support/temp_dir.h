#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quilvo::testing {

// A fresh directory under `parent` (/tmp unless a benchmark names another place), removed with
// everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "quilvo-test", const std::filesystem::path& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Writes (creating parent folders) and returns the file's path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The part files (names holding ".part") directly inside `dir`; none when `dir` is not there.
std::vector<std::filesystem::path> part_files_in(const std::filesystem::path& dir);

// Every entry below `root` (links not followed) with its type, mode, size, change times and, for a
// regular file or a link, its content or target: two equal snapshots mean nothing below was touched.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace quilvo::testing
