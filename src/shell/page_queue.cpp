#include "shell/page_queue.h"

#include <glib.h>

#include "shell/callback_guard.h"

namespace quilvo::shell {

std::shared_ptr<PageQueue> PageQueue::create() { return std::shared_ptr<PageQueue>(new PageQueue()); }

void PageQueue::set_consumer(Consumer consumer) { consumer_ = std::move(consumer); }

void PageQueue::push(PageMessage message) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(message));
    if (scheduled_) return;
    // Alive until the wake-up has run, so a late answer never touches freed memory. Only the plain
    // pointer travels through GLib; everything it reaches is ordered by mu_.
    scheduled_ = shared_from_this();
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &PageQueue::drain, this, nullptr);
}

int PageQueue::drain(void* self) {
  guard_callback("delivering to the page", [self] {
    auto* queue = static_cast<PageQueue*>(self);
    std::vector<PageMessage> batch;
    std::shared_ptr<PageQueue> keep;
    {
      std::lock_guard lock(queue->mu_);
      batch.swap(queue->pending_);
      keep.swap(queue->scheduled_);
    }
    if (queue->consumer_) queue->consumer_(batch);
  });
  return G_SOURCE_REMOVE;
}

void PageEventSink::emit(std::string_view name, std::string payload) {
  queue_->push({PageMessage::Kind::Event, 0, false, std::string(name), std::move(payload)});
}

}  // namespace quilvo::shell
