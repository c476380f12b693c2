#include "downloader/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvo {

std::optional<std::uint64_t> file_length(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool truncate_existing(const std::filesystem::path& p, std::uint64_t length) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  ::close(fd);
  return ok;
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> OutFile::open(const std::filesystem::path& p, Mode mode) {
  close();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  fd_ = ::open(p.c_str(), flags, 0644);
  if (fd_ < 0) return errno_text(errno);
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  base_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  written_ = started_ = 0;
  return std::nullopt;
}

std::optional<std::string> OutFile::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    if (w == 0) return std::string("failed to write whole buffer");
    data += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
  }
  pace_writeback();
  return std::nullopt;
}

void OutFile::wrote_elsewhere(std::uint64_t n) {
  written_ += n;
  pace_writeback();
}

void OutFile::pace_writeback() {
  if (writeback_step_ == 0 || written_ - started_ < writeback_step_) return;
  ::sync_file_range(fd_, static_cast<off_t>(base_ + started_), static_cast<off_t>(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

std::optional<std::string> OutFile::sync() {
  if (::fsync(fd_) != 0) return errno_text(errno);
  return std::nullopt;
}

void OutFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quilvo
