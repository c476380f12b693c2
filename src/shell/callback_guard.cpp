/*
 * Reports the failure on stderr and ends the process at once, running no destructors or exit
 * handlers.
 */
#include "shell/callback_guard.h"

#include <cstdio>
#include <cstdlib>

namespace quilvo::shell {

void fail_in_callback(std::string_view where, std::string_view what) noexcept {
  std::fprintf(stderr, "Quilvo Download Manager: unexpected failure while %.*s: %.*s\n", static_cast<int>(where.size()),
               where.data(), static_cast<int>(what.size()), what.data());
  // _Exit need not write out buffered output, so all output streams are flushed first.
  std::fflush(nullptr);
  _Exit(101);
}

}  // namespace quilvo::shell
