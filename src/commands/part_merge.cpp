#include "commands/part_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "downloader/file_ops.h"
#include "downloader/part_files.h"

namespace quilvo {

namespace {

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
constexpr std::size_t kCopyBuffer = std::size_t{256} << 10;

// Appends the whole of `source` to `out`; false when it could not be opened or read to its end, or
// a write failed.
bool append_whole(const std::filesystem::path& source, OutFile& out, char* buffer) {
  const Result<Fd> in = open_own_file(source, O_RDONLY);
  if (!in.ok()) return false;
  for (;;) {
    const ssize_t n = ::read(in->get(), buffer, kCopyBuffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!out.write_all(buffer, static_cast<std::size_t>(n)).ok()) return false;
  }
}

}  // namespace

std::vector<std::uint64_t> planned_part_lengths(std::uint64_t total, std::uint64_t segments) {
  const std::uint64_t n = std::min(total / kMebibyte, segments);
  std::vector<std::uint64_t> lengths;
  if (n == 0) return lengths;
  const std::uint64_t chunk = total / n;
  lengths.assign(static_cast<std::size_t>(n), chunk);
  lengths.back() = total - chunk * (n - 1);
  return lengths;
}

void merge_leading_parts(const std::filesystem::path& dest, const std::string& file_name, std::uint64_t segments,
                         std::uint64_t total) {
  const std::vector<std::uint64_t> plan = planned_part_lengths(total, segments);
  if (plan.empty()) return;
  const PartFiles parts{dest, file_name, segments};
  OutFile out;
  if (!out.open(dest, OutFile::Mode::Truncate).ok()) return;
  const auto buffer = std::make_unique<char[]>(kCopyBuffer);

  std::uint64_t k = 0;
  std::uint64_t whole = 0;  // bytes of the destination that are whole parts (or the first partial one)
  bool broken = false;
  auto copy = [&](std::uint64_t index) {
    if (append_whole(parts.path(index), out, buffer.get())) {
      whole = out.end_offset();
      ++k;
      return true;
    }
    static_cast<void>(out.cut_to(whole));  // the merge reports nothing, this step included
    broken = true;
    return false;
  };
  while (k < plan.size() && file_length_or_zero(parts.path(k)) == plan[k])
    if (!copy(k)) break;
  if (!broken && k < plan.size() && file_length_or_zero(parts.path(k)) != 0) copy(k);
  static_cast<void>(out.sync());  // nor does a failed flush
  // After a failed copy the part that failed and everything after it stay for the next run.
  if (!broken)
    for (std::uint64_t i = k; i < segments; ++i) remove_quietly(parts.path(i));
  out.close();
}

}  // namespace quilvo
