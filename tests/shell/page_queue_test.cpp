// The one road from the backend's threads to the page, without a window: many threads answering and
// emitting at once, drained by the main loop in the order each thread pushed.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "shell/page_queue.h"
#include "shell/shell_backend.h"

namespace quilvo::shell {
namespace {

// Six threads each emit 3000 numbered events through one shared sink and then push an answer,
// while this thread runs the GLib main context, whose consumer moves every batch into one list.
// The list is checked only after all threads are joined and the context is drained. A second test
// races copies of one reply and counts how often its callback runs.
TEST(PageQueueAcrossThreads, EachThreadsMessagesArriveInItsOrderAndNoneIsLost) {
  constexpr int kThreads = 6;
  constexpr int kEventsEach = 3000;
  auto queue = PageQueue::create();
  PageEventSink sink(queue);
  std::vector<PageMessage> got;
  queue->set_consumer([&](std::vector<PageMessage>& batch) {
    for (PageMessage& m : batch) got.push_back(std::move(m));
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CommandReply reply("emit", [&queue, t](bool ok, std::string text) {
        queue->push({PageMessage::Kind::Answer, static_cast<std::uint64_t>(t), ok, {}, std::move(text)});
      });
      for (int i = 0; i < kEventsEach; ++i) sink.emit("e" + std::to_string(t), std::to_string(i));
      reply.resolve("done");
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each thread sends its events plus one answer: 6 * (3000 + 1) = 18006 messages.
  const std::size_t expected = kThreads * (kEventsEach + 1);
  while (got.size() < expected && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  for (std::thread& t : threads) t.join();
  // Draining again after the join also collects surplus messages, so the exact count below catches
  // duplicates as well as losses.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(got.size(), expected);

  std::map<std::string, int> next;  // per sending thread: the next sequence number it must show
  std::map<std::uint64_t, bool> answered;
  for (const PageMessage& m : got) {
    if (m.kind == PageMessage::Kind::Event) {
      // A name not seen yet starts at 0, so the first "e3" event must carry "0", the next "1"; a
      // gap, repeat or swap fails here.
      ASSERT_EQ(m.text, std::to_string(next[m.name]++)) << m.name;
    } else {
      EXPECT_EQ(next["e" + std::to_string(m.call_id)], kEventsEach)
          << "thread " << m.call_id << " answered before its events";
      EXPECT_TRUE(m.ok);
      answered[m.call_id] = true;
    }
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kThreads));
  // The consumer refers to the local list, so it is detached before that list goes away.
  queue->set_consumer({});
}

TEST(PageQueueAcrossThreads, ACallAnsweredFromManyThreadsAtOnceIsAnsweredOnce) {
  std::atomic<int> deliveries{0};
  std::atomic<bool> first_ok{false};
  for (int round = 0; round < 200; ++round) {
    deliveries = 0;
    CommandReply reply("race", [&](bool ok, std::string) {
      first_ok = ok;
      ++deliveries;
    });
    // Holds the four threads back until all exist, so their answers overlap as closely as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> answerers;
    for (int t = 0; t < 4; ++t) {
      answerers.emplace_back([&, t, copy = reply] {
        while (!go.load()) std::this_thread::yield();
        // Threads 0 and 2 resolve, 1 and 3 reject; whichever wins, the callback must run once.
        if (t % 2 == 0) copy.resolve("1");
        else copy.reject("no");
      });
    }
    go = true;
    for (std::thread& t : answerers) t.join();
    ASSERT_EQ(deliveries.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace quilvo::shell
