// SPDX-License-Identifier: MIT
// Two producers post records of two types to one queue while another thread
// keeps changing the shared dispatcher the queue is delivered through:
// every record comes out once, through its own type's router, each
// producer's in the order it posted them, whatever their types. Bounded by
// counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <thread>
#include <variant>
#include <vector>

#include "sanitized.hpp"

namespace {
namespace dispatcher_stress_tests {

struct press {
  std::uint32_t producer;
  std::uint32_t seq;
};
struct drag {
  std::uint32_t producer;
  std::uint32_t seq;
};
using event = std::variant<press, drag>;

TEST(SharedDispatcherStress, ProducersChangesAndDeliveryKeepEveryRecordAndEachProducersOrder) {
  constexpr std::uint32_t per_producer = routekit_test::sanitized ? 3000 : 20000;
  routekit::shared_dispatcher<event> d;
  // What the delivery saw: the next sequence number of each producer, and
  // how many records of each type reached their own type's destination.
  std::uint32_t next[2] = {0, 0};
  std::uint64_t presses = 0;
  std::uint64_t drags = 0;
  bool in_order = true;
  d.add_destination(
      [&](const press& p) {
        in_order = in_order && p.seq == next[p.producer]++;
        return ++presses, true;
      },
      1);
  d.add_destination(
      [&](const drag& m) {
        in_order = in_order && m.seq == next[m.producer]++;
        return ++drags, true;
      },
      1);

  routekit::record_queue<event> q;
  std::atomic<bool> posting{true};
  std::thread changer([&] {
    // Declining destinations come and go, above the counting ones, in both
    // routers.
    while (posting.load(std::memory_order_acquire)) {
      auto* p = d.add_destination([](const press&) { return false; }, 2);
      auto* m = d.add_destination([](const drag&) { return false; }, 2);
      d.router_for<press>().remove_destination(p);
      d.router_for<drag>().remove_destination(m);
    }
  });
  std::vector<std::thread> producers;
  {
    auto producer = q.add_producer();
    for (std::uint32_t id = 0; id != 2; ++id) {
      producers.emplace_back([id, out = producer]() mutable {
        for (std::uint32_t seq = 0; seq != per_producer; ++seq) {
          const bool posted =
              (seq + id) % 3 == 0 ? out.post(drag{id, seq}) : out.post(press{id, seq});
          ASSERT_TRUE(posted);
        }
      });
    }
  }
  while (!q.closed() || !q.empty()) {
    q.wait();
    q.deliver(d);
  }
  for (std::thread& t : producers) t.join();
  posting.store(false, std::memory_order_release);
  changer.join();

  EXPECT_TRUE(in_order);
  EXPECT_EQ(next[0], per_producer);
  EXPECT_EQ(next[1], per_producer);
  EXPECT_EQ(presses + drags, 2 * std::uint64_t{per_producer});
  EXPECT_EQ(d.size(), 2U);
}

}  // namespace dispatcher_stress_tests
}  // namespace
