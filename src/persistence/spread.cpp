#include "persistence/spread.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quilvo {

void run_spread(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto take_turns = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::jthread> helpers;  // joined before `next` goes
  const std::size_t wanted = std::min(threads, count);
  for (std::size_t h = 1; h < wanted; ++h) {
    try {
      helpers.emplace_back(take_turns);
    } catch (...) {
      break;  // no thread (or no memory for one): the others and the caller share the rest
    }
  }
  take_turns();
}

}  // namespace quilvo
