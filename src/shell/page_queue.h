#pragma once
// The one road from any thread to the page: command answers and events wait here, in the order they
// were pushed, until the main loop hands them to the bridge. Nothing that pushes ever waits for the
// main thread, so a worker holding an engine lock can answer while the main thread blocks on that
// lock in the exit save.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/event_sink.h"

namespace quilvo::shell {

struct PageMessage {
  enum class Kind { Answer, Event };
  Kind kind;
  std::uint64_t call_id = 0;  // Answer: the call it answers
  bool ok = false;            // Answer: resolve (true) or reject
  std::string name;           // Event: its name
  std::string text;           // Answer: JSON result or error text; Event: JSON payload
};

class PageQueue : public std::enable_shared_from_this<PageQueue> {
 public:
  // Gets every message pushed since the last call, oldest first, on the main thread.
  using Consumer = std::function<void(std::vector<PageMessage>&)>;

  static std::shared_ptr<PageQueue> create();
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Main thread. An empty consumer drops whatever arrives (the shell is going away).
  void set_consumer(Consumer consumer);

  // Any thread; never blocks beyond a short lock. Wakes the default main context once per batch.
  void push(PageMessage message);

 private:
  PageQueue() = default;
  static int drain(void* self);  // a GSourceFunc

  std::mutex mu_;  // guards pending_ and scheduled_
  std::vector<PageMessage> pending_;
  std::shared_ptr<PageQueue> scheduled_;  // set while a wake-up is pending: keeps the queue alive
  Consumer consumer_;                     // main thread only
};

// The EventSink the backend gets: every emit becomes one Event message, in emit order.
class PageEventSink final : public EventSink {
 public:
  explicit PageEventSink(std::shared_ptr<PageQueue> queue) : queue_(std::move(queue)) {}
  void emit(std::string_view name, std::string payload) override;

 private:
  std::shared_ptr<PageQueue> queue_;
};

}  // namespace quilvo::shell
