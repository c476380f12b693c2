/*
 * Reads the descriptor limit and writes it back with only the soft value raised.
 */
#include "startup/descriptor_limit.h"

#include <sys/resource.h>

namespace quilvo {

void raise_open_file_limit() noexcept {
  rlimit limit{};
  // Already equal, as 4096 and 4096: nothing to raise.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quilvo
