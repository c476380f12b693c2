#pragma once
// Small file-system steps with the error texts the transfers put into their messages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quilvo {

// Length of a file, none when it cannot be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& p);
inline std::uint64_t file_length_or_zero(const std::filesystem::path& p) { return file_length(p).value_or(0); }
// Cuts an existing file to `length` (never creates it); false on any failure.
bool truncate_existing(const std::filesystem::path& p, std::uint64_t length);
// Deletes a file; every error is ignored.
void remove_quietly(const std::filesystem::path& p);
// The text of the last system error, in the system's words.
std::string errno_text(int err);

// How often a file written in order gets its writeback started (see OutFile::writeback_every).
inline constexpr std::uint64_t kWritebackStep = std::uint64_t{16} << 20;

// A file opened for writing with plain POSIX calls; closes itself.
class OutFile {
 public:
  enum class Mode { Append, Truncate };
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  OutFile(OutFile&& o) noexcept
      : fd_(o.fd_), base_(o.base_), written_(o.written_), started_(o.started_), writeback_step_(o.writeback_step_) {
    o.fd_ = -1;
  }
  ~OutFile() { close(); }
  // Opens (creating when missing); on failure returns the system's error text.
  std::optional<std::string> open(const std::filesystem::path& p, Mode mode);
  // Writes every byte; a write that accepts nothing is an error.
  std::optional<std::string> write_all(const char* data, std::size_t n);
  // Counts bytes that reached the file through its descriptor by other means (a kernel copy).
  void wrote_elsewhere(std::uint64_t n);
  // Starts disk writeback every `step` bytes as they are written, so the closing sync waits for
  // little instead of the whole file. Only a hint: errors surface at sync().
  void writeback_every(std::uint64_t step) { writeback_step_ = step; }
  // Flushes data and metadata to disk.
  std::optional<std::string> sync();
  void close();
  int fd() const { return fd_; }
  // The file's length as far as this opening has written it.
  std::uint64_t end_offset() const { return base_ + written_; }

 private:
  void pace_writeback();

  int fd_ = -1;
  std::uint64_t base_ = 0;     // where this opening's writes begin
  std::uint64_t written_ = 0;  // bytes written since opening
  std::uint64_t started_ = 0;  // of those, bytes whose writeback was started
  std::uint64_t writeback_step_ = 0;
};

}  // namespace quilvo
