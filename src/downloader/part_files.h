#pragma once
// Part files: "<name>.part<i>" next to the destination, the raw bytes of segment i from its first
// byte, no header. Their lengths are what a later run resumes from.
//
// While the parts are joined, part 0 grows: the others are appended to it in order and it becomes
// the destination by a rename. So a part 0 longer than its segment holds the file's first bytes up
// to its length: a join was under way when the run ended.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quilvo {

// The part files of one download. Plain data: making one touches no file. None of the operations
// reports an error; each waits for the file system and may block.
struct PartFiles {
  std::filesystem::path dest;  // the file the parts end up as
  std::string name;            // the text the parts are named after
  std::uint64_t count = 0;

  // The parts of `dest`, named after its file name text (see part_name_text).
  static PartFiles beside(const std::filesystem::path& dest, std::uint64_t count);

  std::filesystem::path path(std::uint64_t index) const;
  // Sum of the lengths of parts 0 .. count - 1; a missing or unreadable part counts 0.
  std::uint64_t total_length() const;
  // Deletes parts 0 .. count - 1; every error (a missing part included) is ignored.
  void remove() const;
  // Deletes the file at `dest` and parts 0 .. count - 1, for a cancelled run; errors ignored.
  void discard() const;
};

// The file name text of a destination: its last component, or "download" when it has none usable.
std::string part_name_text(const std::filesystem::path& dest_path);

}  // namespace quilvo
