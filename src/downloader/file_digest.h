#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/file_ops.h"

namespace quilvo {

// A file opened for reading by open_regular_file, or why it was not.
struct OpenedFile {
  enum class Outcome : std::uint8_t {
    Opened,      // `fd` reads the file
    NotRegular,  // a folder, FIFO, device or socket: looked at, never opened for reading
    Unreadable,  // a regular file, looked at, that could not be opened for reading (`error` says why)
    Unseen,      // nothing could be looked at: missing, or a folder on the way not searchable (`error`)
  };
  Outcome outcome = Outcome::Unseen;
  Fd fd;
  std::uint64_t size = 0;  // the file's length when it was looked at (Opened, Unreadable)
  int error = 0;           // the system's error number (Unreadable, Unseen)
};

// Opens the regular file at `path` for reading; a link in the last component is followed, or with
// LastLink::Refuse (a file of the program's own) taken as what it is: not a regular file. What the path names is looked
// at through a descriptor that reads nothing (O_PATH), so a FIFO without a writer, a device or a socket is refused
// without ever being opened, and the file then opened for reading is the one that was looked at, whatever the path
// names by then. Blocks only as any open of a regular file does: while another program gives up its lease on it (at
// most the system's lease-break time).
OpenedFile open_regular_file(const std::filesystem::path& path, LastLink last = LastLink::Follow);

// Reads of a file being hashed are at most this long: a longer read saves only system calls, which
// cost a sliver of the hashing, and a buffer of this size stays in the processor's second-level cache.
inline constexpr std::size_t kHashReadMax = std::size_t{256} << 10;

// The buffer a hash needs to read the next `stretch` bytes of a file when it has one of `current`
// bytes: the smallest power of two from 16 KiB that holds the stretch, at most kHashReadMax, and
// never less than `current` (a buffer is kept, never shrunk). A file of a few KiB is read with 16 KiB.
std::size_t hash_buffer_size(std::size_t current, std::uint64_t stretch) noexcept;

// SHA-256 of what `fd` reads from where it stands to its end, as 64 lower-case hexadecimal
// characters; none when a read fails. A digest that could not be taken is an absent one, as a
// record holds it: no reason is given.
std::optional<std::string> sha256_of(const Fd& fd);

// SHA-256 of the regular file at `path` (open_regular_file, then sha256_of); none when it is no
// regular file (with LastLink::Refuse, a link is none either) or cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path, LastLink last = LastLink::Follow);

// The digest a user expects, in the form a computed digest is compared with: the text as entered,
// Unicode white space trimmed at both ends and ASCII letters lower-cased. Anything else it holds (a
// label, a wrong length) stays, so such a text never equals a digest.
std::string comparable_digest(std::string_view expected);

// Which file a path named at one moment, and its length then.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at `path` now (symbolic links followed); none when it cannot be looked at.
std::optional<FileIdentity> identify_file(const std::filesystem::path& path);

// A digest taken while a file was written, with the file it belongs to: a digest says nothing
// about a path whose file has since been removed or replaced.
struct StreamedDigest {
  std::string sha256;
  FileIdentity file;
};

// SHA-256 fed piece by piece, for code that sees the bytes go by anyway.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool update(const void* data, std::size_t n);
  // The digest in lower-case hex; none when any step failed.
  std::optional<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hashes a file while someone else is still writing it in order, reading each stretch back (from the
// page cache, normally) as soon as the writer reports it. The digest is then ready moments after the
// last byte is written, instead of costing a second pass over the whole file. The file is one of the
// program's own: a link at its path is not read.
class FollowingHasher {
 public:
  explicit FollowingHasher(const std::filesystem::path& path);
  ~FollowingHasher();
  FollowingHasher(const FollowingHasher&) = delete;
  FollowingHasher& operator=(const FollowingHasher&) = delete;

  // The file now holds `length` bytes from its start that will not change.
  void advance(std::uint64_t length);
  // Gives up; nothing is hashed any more.
  void abandon();
  // Waits until every byte reported so far is hashed; none when anything went wrong (no thread,
  // a failed read, a file now longer or shorter than what was hashed), in which case the caller
  // hashes the file itself. The identity is that of the file this hasher opened, whatever its
  // path names by now.
  std::optional<StreamedDigest> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilvo
