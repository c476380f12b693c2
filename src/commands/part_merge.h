#pragma once
// Folding a stopped multi-part download's leading part files into its destination file, for a move
// to one interface. Blocks on file work; takes no lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvo {

// The lengths the parallel transfer gives the parts of a file of `total` bytes: as many parts as
// whole mebibytes, at most `segments`; each total / n bytes, the last one the remainder too. Empty
// when the file is under one mebibyte (it never runs in parts).
std::vector<std::uint64_t> planned_part_lengths(std::uint64_t total, std::uint64_t segments);

// Rewrites `dest` as the longest run of whole parts from the start, followed by the first part that
// is not whole when it holds any bytes; then deletes the part files after the last one copied (up to
// index `segments` - 1). The copied parts stay on disk. A destination that cannot be opened for
// writing leaves every file as it was. A part that cannot be read, or whose copy stops part-way,
// ends the merge there: the destination is cut back to the parts before it, and it and every later
// part stay, so no hole is ever left and nothing not in the destination is lost. Streams through a
// fixed buffer; reports nothing.
void merge_leading_parts(const std::filesystem::path& dest, const std::string& file_name, std::uint64_t segments,
                         std::uint64_t total);

}  // namespace quilvo
