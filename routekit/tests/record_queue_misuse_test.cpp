// SPDX-License-Identifier: MIT
// The queue's misuse checks, made in every build: the Release build of the
// tests runs them with NDEBUG defined, the Debug builds without it.

#include <gtest/gtest.h>

#include <atomic>
#include <routekit/record_queue.hpp>
#include <thread>

namespace {

struct tick {
  int n;
};

TEST(RecordQueueDeathTest, DeliveringFromInsideItsOwnDeliveryStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        routekit::record_queue<tick> q;
        EXPECT_TRUE(q.post(tick{1}));
        EXPECT_TRUE(q.post(tick{2}));
        q.deliver([&](const tick&) { q.deliver([](const tick&) {}); });
      },
      "^routekit: record_queue::deliver called from inside a delivery of the same queue\n$");
}

TEST(RecordQueueDeathTest, TwoThreadsDeliveringAtOnceStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        routekit::record_queue<tick> q;
        EXPECT_TRUE(q.post(tick{1}));
        std::atomic<bool> inside{false};
        std::thread first([&] {
          q.deliver([&](const tick&) {
            inside = true;
            for (;;) std::this_thread::yield();  // ends with the process
          });
        });
        while (!inside) std::this_thread::yield();
        EXPECT_TRUE(q.post(tick{2}));
        q.deliver([](const tick&) {});
        first.join();
      },
      "^routekit: two threads deliver from one record_queue at once\n$");
}

}  // namespace
