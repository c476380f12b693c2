#include "startup/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quilvo {

InstanceLock InstanceLock::acquire(const std::filesystem::path& data_dir) {
  // The data folder keeps the records private, as the record writer makes it.
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {Outcome::Unavailable, Fd{}, errno_text(errno)};
  }
  // Never through a link: one planted at this name would have the program create a file where it
  // points. Nor a FIFO or a device, which would only be waited on.
  Result<Fd> fd = open_own_file(data_dir / kInstanceLockFileName, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) return {Outcome::Unavailable, Fd{}, fd.error()};
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {Outcome::Held, std::move(*fd), {}};
  if (errno == EWOULDBLOCK) return {Outcome::HeldByOther, Fd{}, {}};
  // A file system without flock support: the program still runs, unguarded.
  return {Outcome::Unavailable, Fd{}, errno_text(errno)};
}

}  // namespace quilvo
