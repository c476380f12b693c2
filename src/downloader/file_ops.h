#pragma once
// Small file-system steps with the error texts the transfers put into their messages, and the owning
// types for the descriptors they use. Nothing here throws; a step that can fail gives a Result whose
// text is the system's words (or kIsLinkText, kNotRegularText), which callers put behind words of
// their own ("no se pudo abrir el archivo: {text}").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/result.h"

namespace quilvo {

// Owns one file descriptor and closes it when it goes; moves, never copies.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; this one no longer closes it.
  int release() noexcept;
  // Closes the descriptor held (errors ignored) and takes `fd` in its place.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; on failure the Fd is empty and errno says why.
Fd open_fd(const std::filesystem::path& p, int flags, unsigned mode = 0644);

// Whether the last component of a path may be a symbolic link to the file meant: one the user names
// may be; a file of the program's own (a destination, a part, a record) never is, since a link there
// was put by someone else and could lend it any file of the user's.
enum class LastLink { Follow, Refuse };

// Why a file of the program's own was not opened, where the system's words would not say it clearly:
// the path (or the download's own folder on the way to it) is a symbolic link, it is something else
// than a regular file (a folder, FIFO, device), or, opened for writing, it is one name of a file that
// has others (a hard link elsewhere would see every byte written in place).
inline constexpr std::string_view kIsLinkText = "es un enlace simbólico";
inline constexpr std::string_view kNotRegularText = "no es un archivo normal";
inline constexpr std::string_view kHardLinkedText = "tiene más de un enlace";

// How far up a file of the program's own is kept from links. A download's files (destination, part
// files, sidecar record and its temporary file) lie in the download's own folder, inside the folder
// chosen for it (Downloads, or the one the user picked): that chosen folder, the one above the file's
// folder, is resolved as named (it may be a link to another disk), while the file's own folder and the
// file are reached from it without following any link. The data folder's records are reached as named
// but for their last component: the data folder is the user's to place.
enum class Confine {
  OwnFolder,  // a download's file: neither its folder nor itself a link
  LastOnly,   // a record of the data folder: itself no link
};

// Opens a file of the program's own with `flags` (O_CREAT and the mode included): never through a
// symbolic link where `confine` says (kIsLinkText), never waiting for another program at a FIFO, and
// never a FIFO or a socket at all. Opened for reading only, it must be a regular file: a device could
// be read without end. Writes may go to a device, which only the administrator can put in a file's
// place (the null and full devices stand for a disk that cannot flush or has no room), but never to a
// regular file with more than one name (kHardLinkedText; O_TRUNC is applied only after that check).
// Blocks only as any open of a regular file does: while another program gives up its lease on it.
// Fails with kIsLinkText, kNotRegularText, kHardLinkedText or the system's words. Never throws.
Result<Fd> open_own_file(const std::filesystem::path& p, int flags, unsigned mode = 0644,
                         Confine confine = Confine::OwnFolder);
// Whether the entry at `p` may be replaced by a file of the program's own: yes when it is missing or
// a regular file; fails with kIsLinkText for a link (at `p` or, with OwnFolder, at its folder) and
// kNotRegularText for anything else.
Result<Unit> may_replace(const std::filesystem::path& p, Confine confine = Confine::OwnFolder);
// Renames a file of the program's own to another name of the program's own, both reached as
// open_own_file reaches them; fails with kIsLinkText or the system's words.
Result<Unit> rename_own(const std::filesystem::path& from, const std::filesystem::path& to,
                        Confine confine = Confine::OwnFolder);

// Length of a regular file of a download's own, none when it is missing, a link, behind a linked
// folder (see Confine), something else or cannot be looked at.
std::optional<std::uint64_t> file_length(const std::filesystem::path& p);
inline std::uint64_t file_length_or_zero(const std::filesystem::path& p) { return file_length(p).value_or(0); }
// Cuts an existing regular file of a download's own to `length` (never creates it, never through a
// link, never one with other names); false on any failure.
bool truncate_existing(const std::filesystem::path& p, std::uint64_t length);
// Deletes a file of the program's own; every error is ignored. A link is deleted itself, never what
// it leads to, and nothing is deleted behind a linked folder (see Confine).
void remove_quietly(const std::filesystem::path& p, Confine confine = Confine::OwnFolder);
// Flushes a folder's entries (a rename or creation in it) to disk; errors are ignored, as some file
// systems cannot flush a folder at all.
void sync_folder(const std::filesystem::path& folder);
// The text of the last system error, in the system's words.
std::string errno_text(int err);

// How often a file written in order gets its writeback started (see OutFile::writeback_every).
inline constexpr std::uint64_t kWritebackStep = std::uint64_t{16} << 20;

// A file opened for writing with plain POSIX calls; closes itself.
class OutFile {
 public:
  enum class Mode {
    Append,    // created when missing; every write goes to its end
    Extend,    // must exist; written from its end on (not O_APPEND, so kernel copies into it work)
    Truncate,  // created when missing, emptied when present
  };
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  OutFile(OutFile&& o) noexcept = default;
  OutFile& operator=(OutFile&& o) noexcept = default;
  // Opens with open_own_file (never through a link, never a FIFO, never a file with other names),
  // failing with its text.
  Result<Unit> open(const std::filesystem::path& p, Mode mode);
  // Writes every byte; fails with the system's words, or "failed to write whole buffer" when a
  // write accepts nothing.
  Result<Unit> write_all(const char* data, std::size_t n);
  // Counts bytes that reached the file through its descriptor by other means (a kernel copy).
  void wrote_elsewhere(std::uint64_t n);
  // Starts disk writeback every `step` bytes as they are written, so the closing sync waits for
  // little instead of the whole file. Only a hint: errors surface at sync().
  void writeback_every(std::uint64_t step) { writeback_step_ = step; }
  // Cuts the file back to `length` bytes (at most its current end); later writes append from there.
  // Fails with the system's words.
  Result<Unit> cut_to(std::uint64_t length);
  // Flushes data and metadata to disk; fails with the system's words.
  Result<Unit> sync();
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }
  // The file's length as far as this opening has written it.
  std::uint64_t end_offset() const { return base_ + written_; }

 private:
  void pace_writeback();

  Fd fd_;
  std::uint64_t base_ = 0;     // where this opening's writes begin
  std::uint64_t written_ = 0;  // bytes written since opening
  std::uint64_t started_ = 0;  // of those, bytes whose writeback was started
  std::uint64_t writeback_step_ = 0;
};

}  // namespace quilvo
