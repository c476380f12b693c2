#pragma once
// Many small independent file steps (record reads at start, record writes at exit) spent most of
// their time waiting on the file system one after the other; spread over a few threads, the file
// system serves them together.
#include <cstddef>
#include <functional>

namespace quilvo {

// Calls work(i) for every i in [0, count), each exactly once, on up to `threads` threads, the
// caller's among them, and returns once every call has returned. Calls run in no particular order
// and at the same time, so `work` must only touch what belongs to its i. When the system gives no
// thread the caller makes the remaining calls itself. `work` must not throw.
void run_spread(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace quilvo
