#include "shell/page_queue.h"

#include <glib.h>

#include "shell/callback_guard.h"

namespace quilvo::shell {

std::shared_ptr<PageQueue> PageQueue::create() { return std::shared_ptr<PageQueue>(new PageQueue()); }

void PageQueue::set_consumer(Consumer consumer) { consumer_ = std::move(consumer); }

void PageQueue::push(PageMessage message) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(message));
    wake = !wake_scheduled_;
    wake_scheduled_ = true;
  }
  if (!wake) return;
  // The source holds the queue alive until it has run, so a late answer never touches freed memory.
  auto* keep = new std::shared_ptr<PageQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &PageQueue::drain, keep,
                  [](void* p) { delete static_cast<std::shared_ptr<PageQueue>*>(p); });
}

int PageQueue::drain(void* self) {
  guard_callback("delivering to the page", [self] {
    PageQueue& queue = **static_cast<std::shared_ptr<PageQueue>*>(self);
    std::vector<PageMessage> batch;
    {
      std::lock_guard lock(queue.mu_);
      batch.swap(queue.pending_);
      queue.wake_scheduled_ = false;
    }
    if (queue.consumer_) queue.consumer_(batch);
  });
  return G_SOURCE_REMOVE;
}

void PageEventSink::emit(std::string_view name, std::string payload) {
  queue_->push({PageMessage::Kind::Event, 0, false, std::string(name), std::move(payload)});
}

}  // namespace quilvo::shell
