#pragma once
// How the engine hands events to whoever shows them: the shell queues them to its main loop,
// tests record them.
#include <string>
#include <string_view>

namespace quilvo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `name` with a JSON payload to every page. Must not block on the UI thread; failures are
  // the sink's own business.
  virtual void emit(std::string_view name, std::string payload) = 0;
};

class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace quilvo
