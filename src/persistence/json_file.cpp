#include "persistence/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "downloader/file_ops.h"

namespace quilvo {
namespace {

// One lock per target path, alive while some writer holds or waits for it.
class PathLocks {
 public:
  class Held {
   public:
    Held(PathLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) { owner_.acquire(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { owner_.release(key_); }

   private:
    PathLocks& owner_;
    std::string key_;
  };

 private:
  struct Entry {
    bool held = false;
    std::size_t waiting = 0;
  };

  void acquire(const std::string& key) {
    std::unique_lock lk(mu_);
    Entry& e = entries_[key];  // the map's nodes never move, so the reference outlives rehashing
    ++e.waiting;
    changed_.wait(lk, [&] { return !e.held; });
    --e.waiting;
    e.held = true;
  }
  void release(const std::string& key) {
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      it->second.held = false;
      if (it->second.waiting == 0) entries_.erase(it);
    }
    changed_.notify_all();
  }

  std::mutex mu_;  // guards entries_
  std::condition_variable changed_;
  std::unordered_map<std::string, Entry> entries_;
};

// Every writer in the process shares this table: the files themselves are shared, whoever writes them.
PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

// Writes every byte; fails with the system's words.
Result<Unit> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno_text(errno)};
    if (n == 0) return Error{errno_text(ENOSPC)};  // a regular file that takes nothing has no room left
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

// Creates the temporary file itself, so nothing that stood at its name is ever written into: a
// regular file (left by an interrupted write) is deleted first; a link, a FIFO or a folder there is
// not ours, and the write fails. Mode 0600 whatever the umask.
Result<Fd> create_temporary(const std::filesystem::path& tmp, Confine confine) {
  if (const Result<Unit> replaceable = may_replace(tmp, confine); !replaceable.ok())
    return Error{tmp.filename().string() + ": " + replaceable.error()};
  remove_quietly(tmp, confine);
  Result<Fd> fd = open_own_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600, confine);
  if (!fd.ok()) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(fd->get(), 0600);
  return fd;
}

// Writes the temporary file and flushes it to disk. Fails with the reason when the text did not get
// into it whole, in which case the torn file is deleted.
Result<Unit> write_flushed(const std::filesystem::path& tmp, std::string_view bytes, Confine confine) {
  const Result<Fd> fd = create_temporary(tmp, confine);
  if (!fd.ok()) return Error{fd.error()};
  if (Result<Unit> written = write_all(fd->get(), bytes); !written.ok()) {
    remove_quietly(tmp, confine);
    return written;
  }
  ::fsync(fd->get());  // a failed flush does not stop the rename: the page cache still holds the text
  return Unit{};
}

// A failed save leaves the old record in place, or none: the one trace of it is this line.
void report_failed_save(const std::filesystem::path& target, const std::string& reason) {
  std::fprintf(stderr, "Quilvo Download Manager: no se pudo guardar %s: %s\n", target.c_str(), reason.c_str());
}

// True when `target` is already a private regular file holding exactly `bytes`: rewriting it would
// cost two flushes to disk for nothing (the exit save finds most records as they were saved).
bool already_holds(const std::filesystem::path& target, std::string_view bytes, Confine confine) {
  const Result<Fd> opened = open_own_file(target, O_RDONLY, 0, confine);
  if (!opened.ok()) return false;
  const Fd& fd = *opened;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != 0600 ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  char buf[16384];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - at || bytes.compare(at, got, std::string_view(buf, got)) != 0) return false;
    at += got;
  }
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("json.tmp");
}

void create_folders(const std::filesystem::path& folder, FolderAccess access) noexcept {
  try {
    std::error_code ec;
    if (access == FolderAccess::Default || !folder.has_parent_path()) {
      std::filesystem::create_directories(folder, ec);
      return;
    }
    std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);  // exists already: left as it is
  } catch (...) {
  }
}

void atomic_write_json(const std::filesystem::path& target, std::string_view bytes, FolderAccess folders) noexcept {
  try {
    const auto folder = target.parent_path();
    if (!folder.empty()) create_folders(folder, folders);
    const auto tmp = temporary_path_for(target);
    // The data folder is the user's to place; a sidecar's folder is its download's own (file_ops.h).
    const Confine confine = folders == FolderAccess::OwnerOnly ? Confine::LastOnly : Confine::OwnFolder;
    PathLocks::Held held(path_locks(), target.lexically_normal().native());
    if (already_holds(target, bytes, confine)) return;
    if (const Result<Unit> written = write_flushed(tmp, bytes, confine); !written.ok())
      return report_failed_save(target, written.error());
    if (Result<Unit> renamed = rename_own(tmp, target, confine); !renamed.ok()) {
      // A temporary file gone from under the rename is no reason to delete the target: the old text
      // is all there is now; nor is a folder that became a link a reason to delete anything.
      if (renamed.error() == errno_text(ENOENT) || renamed.error() == kIsLinkText)
        return report_failed_save(target, renamed.error());
      remove_quietly(target, confine);
      renamed = rename_own(tmp, target, confine);
      if (!renamed.ok()) return report_failed_save(target, renamed.error());
    }
    sync_folder(folder);
  } catch (...) {
  }
}

void remove_leftover_temporary(const std::filesystem::path& temporary) noexcept {
  try {
    const std::string& name = temporary.native();
    if (!name.ends_with(".json.tmp")) return;
    // The target whose temporary file this is: temporary_path_for gives this name for it alone.
    const std::filesystem::path target(name.substr(0, name.size() - 4));
    PathLocks::Held held(path_locks(), target.lexically_normal().native());
    struct stat st {};
    if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temporary.c_str());
  } catch (...) {
  }
}

Result<std::optional<std::string>> read_record_file(const std::filesystem::path& path, std::size_t limit) noexcept {
  try {
    const Fd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
      // ELOOP is how O_NOFOLLOW refuses a link; ENXIO, a device without its driver.
      if (err == ELOOP) return Error{std::string(kIsLinkText)};
      if (err == ENXIO) return Error{std::string(kNotRegularText)};
      return Error{errno_text(err)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error{errno_text(errno)};
    if (!S_ISREG(st.st_mode)) return Error{std::string(kNotRegularText)};
    // Someone else's file, or one someone else may write, says whatever they put there.
    if (st.st_uid != ::geteuid()) return Error{std::string(kForeignOwnerText)};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error{std::string(kWritableByOthersText)};
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Error{std::string(kTooLargeText)};
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{errno_text(errno)};
      if (n == 0) break;
      // Counted as it is read: a file that grows meanwhile is refused as well.
      if (text.size() + static_cast<std::size_t>(n) > limit) return Error{std::string(kTooLargeText)};
      text.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
  } catch (...) {
    return Error{"out of memory"};
  }
}

std::filesystem::path unreadable_path_for(const std::filesystem::path& file) {
  return std::filesystem::path(file.native() + ".unreadable");
}

bool set_aside_unreadable(const std::filesystem::path& file, std::string_view reason) noexcept {
  try {
    const std::filesystem::path aside = unreadable_path_for(file);
    // rename moves the entry itself: a link goes as a link, and an older file set aside is replaced.
    if (::rename(file.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) return true;  // gone meanwhile: nothing to keep, nothing in the way
      std::fprintf(stderr,
                   "Quilvo Download Manager: no se pudo leer %s (%.*s) ni guardarlo aparte (%s): no se escribió nada "
                   "encima\n",
                   file.c_str(), static_cast<int>(reason.size()), reason.data(), errno_text(errno).c_str());
      return false;
    }
    sync_folder(file.parent_path());
    std::fprintf(stderr, "Quilvo Download Manager: no se pudo leer %s (%.*s); se guardó aparte como %s\n", file.c_str(),
                 static_cast<int>(reason.size()), reason.data(), aside.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

std::string json_error_text(const JsonError& error) {
  if (error.line == 0) return error.message;
  return error.message + " (línea " + std::to_string(error.line) + ", columna " + std::to_string(error.column) + ")";
}

}  // namespace quilvo
