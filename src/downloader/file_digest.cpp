#include "downloader/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "downloader/ascii.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"

namespace quilvo {

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(const void* data, std::size_t n) {
  if (impl_->ok && EVP_DigestUpdate(impl_->ctx, data, n) != 1) impl_->ok = false;
  return impl_->ok;
}

std::optional<std::string> Sha256Stream::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) return std::nullopt;
  impl_->ok = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0F]);
  }
  return hex;
}

OpenedFile open_regular_file(const std::filesystem::path& path, LastLink last) {
  OpenedFile out;
  // O_PATH opens nothing behind the name: no FIFO waits for a writer, no device driver is called.
  // With O_NOFOLLOW a final link is looked at itself, and is no regular file.
  const Fd look = open_fd(path, O_PATH | (last == LastLink::Refuse ? O_NOFOLLOW : 0));
  struct stat st {};
  if (!look.valid() || ::fstat(look.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.outcome = OpenedFile::Outcome::NotRegular;
    return out;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Opened again through the descriptor, not the name: a path swapped for a FIFO meanwhile still
  // gives the file that was looked at.
  const std::string looked_at = "/proc/self/fd/" + std::to_string(look.get());
  out.fd = open_fd(looked_at, O_RDONLY | O_NOCTTY);
  if (!out.fd.valid()) {
    out.error = errno;
    out.outcome = OpenedFile::Outcome::Unreadable;
    return out;
  }
  out.outcome = OpenedFile::Outcome::Opened;
  return out;
}

std::size_t hash_buffer_size(std::size_t current, std::uint64_t stretch) noexcept {
  constexpr std::size_t kHashReadMin = std::size_t{16} << 10;
  std::size_t size = kHashReadMin;
  while (size < kHashReadMax && size < stretch) size *= 2;
  return std::max(current, size);
}

namespace {

// Where a hash reads to: sized to what the file needs and never filled beforehand, so memory is
// touched only as far as bytes are read into it. Many downloads ending at once each hash their file,
// and a zero-filled buffer of the largest size for each of them was most of the memory and CPU time
// of 200 small downloads at once.
class HashBuffer {
 public:
  // The whole buffer, grown first as hash_buffer_size says for a read of the next `stretch` bytes.
  std::span<char> fit(std::uint64_t stretch) {
    if (const std::size_t size = hash_buffer_size(size_, stretch); size > size_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      size_ = size;
    }
    return {data_.get(), size_};
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> sha256_of(const Fd& fd) {
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream hash;
  struct stat st {};
  // The length now is only a hint: the reads go on to the end, wherever it is by then.
  const std::uint64_t length = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : kHashReadMax;
  HashBuffer buffer;
  const std::span<char> buf = buffer.fit(length);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return hash.finish();
    if (!hash.update(buf.data(), static_cast<std::size_t>(n))) return std::nullopt;
  }
}

std::optional<std::string> sha256_file(const std::filesystem::path& path, LastLink last) {
  const OpenedFile file = open_regular_file(path, last);
  switch (file.outcome) {
    case OpenedFile::Outcome::Opened: return sha256_of(file.fd);
    case OpenedFile::Outcome::NotRegular:
    case OpenedFile::Outcome::Unreadable:
    case OpenedFile::Outcome::Unseen: return std::nullopt;
  }
  return std::nullopt;
}

std::string comparable_digest(std::string_view expected) { return lower_ascii(trim_unicode(expected)); }

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::optional<FileIdentity> identify_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

struct FollowingHasher::Impl {
  Fd fd;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t length = 0;
  bool input_done = false;
  bool abandoned = false;
  std::optional<std::string> digest;
  std::uint64_t hashed = 0;  // how many bytes `digest` covers
  std::thread thread;

  void run() {
    Sha256Stream hash;
    HashBuffer buffer;
    std::uint64_t offset = 0;
    for (;;) {
      std::uint64_t available;
      bool last;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return abandoned || input_done || length > offset; });
        if (abandoned) return;
        available = length;
        last = input_done;
      }
      while (offset < available) {
        const std::span<char> buf = buffer.fit(available - offset);
        // Never past what the writer reported: bytes beyond it may still change.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), available - offset));
        const ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !hash.update(buf.data(), static_cast<std::size_t>(n))) return;
        offset += static_cast<std::uint64_t>(n);
      }
      if (last) break;
    }
    auto d = hash.finish();
    std::lock_guard lk(mu);
    digest = std::move(d);
    hashed = offset;
  }

  void end(bool abandon) {
    {
      std::lock_guard lk(mu);
      (abandon ? abandoned : input_done) = true;
    }
    cv.notify_one();
    if (thread.joinable()) thread.join();
  }
};

FollowingHasher::FollowingHasher(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  OpenedFile file = open_regular_file(path, LastLink::Refuse);
  if (file.outcome != OpenedFile::Outcome::Opened) return;
  impl_->fd = std::move(file.fd);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    // No thread: finish() reports no digest and the caller hashes the file itself.
  }
}

FollowingHasher::~FollowingHasher() { impl_->end(true); }

void FollowingHasher::advance(std::uint64_t length) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->length = length;
  }
  impl_->cv.notify_one();
}

void FollowingHasher::abandon() { impl_->end(true); }

std::optional<StreamedDigest> FollowingHasher::finish() {
  if (!impl_->thread.joinable()) return std::nullopt;
  impl_->end(false);
  std::lock_guard lk(impl_->mu);
  struct stat st {};
  if (!impl_->digest || ::fstat(impl_->fd.get(), &st) != 0) return std::nullopt;
  const FileIdentity file = identity_of(st);
  if (file.size != impl_->hashed) return std::nullopt;
  return StreamedDigest{*impl_->digest, file};
}

}  // namespace quilvo
