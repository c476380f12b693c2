#include "downloader/file_ops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quilvo {

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Fd open_fd(const std::filesystem::path& p, int flags, unsigned mode) {
  return Fd(::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

namespace {

// The folder `p` names, or "." for an empty one (a bare file name lies in the working folder).
std::filesystem::path folder_or_here(const std::filesystem::path& p) { return p.empty() ? "." : p; }

// The own folder's name, opened from the folder above it without following a link. The kernel's
// openat2 refuses a link anywhere on the way and a ".." leaving the folder above; kernels without it
// (ENOSYS) get the same from O_NOFOLLOW, the name being one component.
Fd open_folder_beneath(int above, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, above, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return Fd(static_cast<int>(fd));
  if (name == "..") {
    errno = EXDEV;  // what openat2 says of a way out of the folder above
    return Fd();
  }
  return Fd(::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that holds `p`, opened as `confine` says (see Confine), with the name `p` has in it.
// Fails with kIsLinkText when the own folder is a link, else with the system's words; errno is left
// as the failed step set it, so a caller can tell a missing folder (ENOENT).
struct Within {
  Fd folder;
  std::string name;
};
Result<Within> open_within(const std::filesystem::path& p, Confine confine) {
  Within w{Fd(), p.filename().native()};
  const std::filesystem::path folder = folder_or_here(p.parent_path());
  const std::string own = folder.filename().native();
  bool link = false;
  if (confine == Confine::LastOnly || own.empty() || own == ".") {
    w.folder = open_fd(folder, O_PATH | O_DIRECTORY);
  } else {
    // The chosen folder is resolved as named; nothing below it is followed.
    const Fd above = open_fd(folder_or_here(folder.parent_path()), O_PATH | O_DIRECTORY);
    if (above.valid()) w.folder = open_folder_beneath(above.get(), own);
    // A link there is refused as ELOOP or, O_DIRECTORY being looked at first, as ENOTDIR; EXDEV
    // is a way out of the folder above.
    const int err = errno;
    struct stat st {};
    link =
        above.valid() && !w.folder.valid() &&
        (err == EXDEV || (::fstatat(above.get(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)));
    errno = err;
  }
  if (!w.folder.valid()) {
    const int err = errno;
    Error e{link ? std::string(kIsLinkText) : errno_text(err)};
    errno = err;
    return e;
  }
  return w;
}

Fd open_at(int folder, const std::string& name, int flags, unsigned mode) {
  return Fd(::openat(folder, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

}  // namespace

Result<Fd> open_own_file(const std::filesystem::path& p, int flags, unsigned mode, Confine confine) {
  Result<Within> within = open_within(p, confine);
  if (!within.ok()) return Error{within.error()};
  const int dir = within->folder.get();
  const std::string& name = within->name;
  // O_TRUNC waits for the look at the file's names: truncation is itself a write in place.
  const bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  // O_NONBLOCK: a FIFO without a peer or a device must not hold the open up; O_NOCTTY: a terminal
  // must not become ours.
  Fd fd = open_at(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  // Only a regular file under another program's lease refuses a non-blocking open this way: it is
  // waited for as any open of it waits, until the holder lets it go.
  if (!fd.valid() && errno == EWOULDBLOCK) fd = open_at(dir, name, flags | O_NOFOLLOW | O_NOCTTY, mode);
  if (!fd.valid()) {
    const int err = errno;
    // ELOOP is how O_NOFOLLOW refuses a link; ENXIO, a FIFO without a reader or a device without one.
    if (err == ELOOP) return Error{std::string(kIsLinkText)};
    if (err == ENXIO) return Error{std::string(kNotRegularText)};
    return Error{errno_text(err)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{errno_text(errno)};
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (reading && !S_ISREG(st.st_mode)))
    return Error{std::string(kNotRegularText)};
  if (!reading && S_ISREG(st.st_mode) && st.st_nlink > 1) return Error{std::string(kHardLinkedText)};
  if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return Error{errno_text(errno)};
  // Regular files ignore the flag, but a file system is free not to: reads and writes block as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<Unit> may_replace(const std::filesystem::path& p, Confine confine) {
  const Result<Within> within = open_within(p, confine);
  if (!within.ok()) {
    // A missing folder holds nothing to replace.
    if (errno == ENOENT) return Unit{};
    return Error{within.error()};
  }
  struct stat st {};
  if (::fstatat(within->folder.get(), within->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
    return Unit{};
  return Error{std::string(S_ISLNK(st.st_mode) ? kIsLinkText : kNotRegularText)};
}

Result<Unit> rename_own(const std::filesystem::path& from, const std::filesystem::path& to, Confine confine) {
  const Result<Within> source = open_within(from, confine);
  if (!source.ok()) return Error{source.error()};
  const Result<Within> target = open_within(to, confine);
  if (!target.ok()) return Error{target.error()};
  if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str()) != 0)
    return Error{errno_text(errno)};
  return Unit{};
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& p) {
  const Result<Within> within = open_within(p, Confine::OwnFolder);
  struct stat st {};
  if (!within.ok() || ::fstatat(within->folder.get(), within->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool truncate_existing(const std::filesystem::path& p, std::uint64_t length) {
  const Result<Fd> fd = open_own_file(p, O_WRONLY);
  return fd.ok() && ::ftruncate(fd->get(), static_cast<off_t>(length)) == 0;
}

void remove_quietly(const std::filesystem::path& p, Confine confine) {
  if (const Result<Within> within = open_within(p, confine); within.ok())
    ::unlinkat(within->folder.get(), within->name.c_str(), 0);
}

void sync_folder(const std::filesystem::path& folder) {
  const Fd fd = open_fd(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (fd.valid()) ::fsync(fd.get());
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

Result<Unit> OutFile::open(const std::filesystem::path& p, Mode mode) {
  int flags = O_WRONLY;
  switch (mode) {
    case Mode::Append: flags |= O_CREAT | O_APPEND; break;
    case Mode::Extend: break;
    case Mode::Truncate: flags |= O_CREAT | O_TRUNC; break;
  }
  Result<Fd> opened = open_own_file(p, flags);
  if (!opened.ok()) return Error{opened.error()};
  fd_ = std::move(opened).value();
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  base_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  written_ = started_ = 0;
  return Unit{};
}

Result<Unit> OutFile::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_.get(), data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    if (w == 0) return Error{"failed to write whole buffer"};
    data += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
  }
  pace_writeback();
  return Unit{};
}

void OutFile::wrote_elsewhere(std::uint64_t n) {
  written_ += n;
  pace_writeback();
}

void OutFile::pace_writeback() {
  if (writeback_step_ == 0 || written_ - started_ < writeback_step_) return;
  ::sync_file_range(fd_.get(), static_cast<off_t>(base_ + started_), static_cast<off_t>(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

Result<Unit> OutFile::cut_to(std::uint64_t length) {
  if (length >= end_offset()) return Unit{};
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0 ||
      ::lseek(fd_.get(), static_cast<off_t>(length), SEEK_SET) < 0)
    return Error{errno_text(errno)};
  if (length < base_) {
    base_ = length;
    written_ = started_ = 0;
  } else {
    written_ = length - base_;
    started_ = std::min(started_, written_);
  }
  return Unit{};
}

Result<Unit> OutFile::sync() {
  if (::fsync(fd_.get()) != 0) return Error{errno_text(errno)};
  return Unit{};
}

}  // namespace quilvo
