// SPDX-License-Identifier: MIT
// A record_queue's thread held at the one moment where a fault in the order
// of its work would show, and the other thread's work done meanwhile: a
// waiter between its last look and its sleep while the queue is closed; a
// range's post between two of its blocks while the delivery passes the
// first and recycles it. The queue's points (detail/queue_blocks.hpp) are
// specialized for record types of this file's own, so that no other queue
// stops there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <routekit/record_queue.hpp>
#include <thread>
#include <vector>

namespace {
namespace moments_tests {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct held_asleep {
  int value;
};

struct straddling {
  std::uint64_t value;
};

// Where the waiter is, and whether close() has returned.
struct {
  std::atomic<bool> armed{false};
  std::atomic<bool> looked{false};
  std::atomic<bool> closed{false};
} asleep;

// Where the range's post is, and whether the delivery recycled the block
// it left.
struct {
  std::atomic<bool> armed{false};
  std::atomic<bool> recycled{false};
} between_blocks;

// Waits until `done()` or `limit` has passed; says whether done.
bool within(clock::duration limit, const std::function<bool()>& done) {
  const clock::time_point until = clock::now() + limit;
  while (!done()) {
    if (clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace moments_tests
}  // namespace

// The waiter, once armed, stops after its last look and before its sleep,
// holding the waiters' lock, until close() returns or a tenth of a second
// has passed. A close() that takes that lock first cannot return meanwhile;
// one that wakes the waiters without it returns, and its wake-up is lost.
template <>
struct routekit::detail::queue_blocks::points<moments_tests::held_asleep> {
  static void published_block_end(const block<moments_tests::held_asleep>&) noexcept {}
  static void falling_asleep() noexcept {
    auto& at = moments_tests::asleep;
    if (!at.armed.exchange(false)) return;
    at.looked = true;
    static_cast<void>(moments_tests::within(std::chrono::milliseconds(100),
                                            [] { return moments_tests::asleep.closed.load(); }));
  }
};

// The range's post, once armed, stops after the last place it publishes in
// a block until the delivery has recycled that block (its base changes).
template <>
struct routekit::detail::queue_blocks::points<moments_tests::straddling> {
  static void published_block_end(const block<moments_tests::straddling>& b) noexcept {
    auto& at = moments_tests::between_blocks;
    if (!at.armed.exchange(false)) return;
    const std::uint64_t base = b.base.load(std::memory_order_acquire);
    at.recycled = moments_tests::within(std::chrono::seconds(20), [&b, base] {
      return b.base.load(std::memory_order_acquire) != base;
    });
  }
  static void falling_asleep() noexcept {}
};

namespace {
namespace moments_tests {

using routekit::record_queue;

// Every kind of waiter wakes when the queue is closed between its last
// look and its sleep: waits for records, and a post waiting for room.
TEST(RecordQueueMoments, CloseWakesAWaiterCaughtFallingAsleep) {
  const struct {
    const char* name;
    bool bounded;
    void (*wait)(record_queue<held_asleep>&);
  } waiters[] = {
      {"wait", false, [](record_queue<held_asleep>& q) { q.wait(); }},
      {"wait_for", false, [](record_queue<held_asleep>& q) { static_cast<void>(q.wait_for(1h)); }},
      {"wait_until", false,
       [](record_queue<held_asleep>& q) { static_cast<void>(q.wait_until(clock::now() + 1h)); }},
      {"post on a full queue", true,
       [](record_queue<held_asleep>& q) { EXPECT_FALSE(q.post(held_asleep{2})); }},
  };
  for (const auto& waiter : waiters) {
    SCOPED_TRACE(waiter.name);
    record_queue<held_asleep> q(waiter.bounded ? 1 : std::numeric_limits<std::size_t>::max());
    if (waiter.bounded) {
      EXPECT_TRUE(q.post(held_asleep{1}));
    }
    asleep.looked = false;
    asleep.closed = false;
    asleep.armed = true;
    std::atomic<bool> woken{false};
    std::thread waiting([&] {
      waiter.wait(q);
      woken = true;
    });
    ASSERT_TRUE(within(20s, [] { return asleep.looked.load(); }));
    q.close();
    asleep.closed = true;
    const bool in_time = within(20s, [&woken] { return woken.load(); });
    EXPECT_TRUE(in_time) << "close() returned, and left the waiter asleep";
    if (!in_time) q.close();  // now asleep for sure: this one wakes it
    waiting.join();
  }
}

// A range whose records straddle two blocks: while its post is between
// them, the delivery routes the first block's records, moves on and
// recycles that block. The post must still find the next block, and every
// record comes out once, in order.
TEST(RecordQueueMoments, ARangeOutlivesTheRecyclingOfItsFirstBlock) {
  constexpr std::uint64_t block = record_queue<straddling>::records_per_block;
  record_queue<straddling> q;
  std::uint64_t next = 0;
  for (; next != block - 2; ++next) EXPECT_TRUE(q.post(straddling{next}));
  std::vector<std::uint64_t> out;
  q.deliver([&out](const straddling& s) { out.push_back(s.value); });
  // Delivers without sleeping: a post wakes a sleeper only once it has
  // published all it reserved, and this one stops half way.
  std::thread delivering([&] {
    while (!q.closed() || !q.empty()) {
      q.deliver([&out](const straddling& s) { out.push_back(s.value); });
      std::this_thread::yield();
    }
  });
  const std::vector<straddling> range{{next}, {next + 1}, {next + 2}, {next + 3}};
  between_blocks.recycled = false;
  between_blocks.armed = true;
  EXPECT_TRUE(q.post(range.begin(), range.end()));
  EXPECT_TRUE(between_blocks.recycled) << "the delivery never recycled the range's first block";
  q.close();
  delivering.join();
  ASSERT_EQ(out.size(), block + 2);
  for (std::uint64_t i = 0; i != out.size(); ++i) EXPECT_EQ(out[i], i);
}

}  // namespace moments_tests
}  // namespace
