// SPDX-License-Identifier: MIT
// The end of a shared router's registration that waits: a scoped
// registration's destructor, reset() and move assignment, and
// connection::disconnect_and_wait(). Each returns only once no routing on
// another thread is inside the destination or can still offer it a record,
// leaves its own thread's routings out, needs no wait for a tracked
// destination whose owner has died, and stops with one line where two
// threads would wait for each other for ever. Bounded by counts; run under
// ThreadSanitizer and AddressSanitizer as well as plainly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace {

using registration = routekit::scoped_registration<routekit::shared_router<int>>;

void wait_until(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// Yields until `flag` is set or `rounds` yields have passed; says whether
// it was set. A bound by count, not by time: a wait that ought to block
// shows itself when the flag is set early.
bool set_within(const std::atomic<bool>& flag, int rounds) {
  for (int i = 0; i != rounds; ++i) {
    if (flag.load()) return true;
    std::this_thread::yield();
  }
  return flag.load();
}

// The ways a registration ends, and whether it was removed elsewhere
// before it ends: each must wait for the routing that is inside its
// destination on another thread.
enum class ending { destructor, reset, move_assigned, disconnect_and_wait };
enum class removed_before { no, by_remove, by_clear, by_disconnect };
struct end_case {
  ending how;
  removed_before before;
};

// A destination of `r` that holds a routing on a thread of its own inside
// it, from construction until release().
class held_inside {
 public:
  explicit held_inside(routekit::shared_router<int>& r)
      : clone_(r.add_destination(
            [this](const int&) {
              inside_.store(true);
              wait_until(leave_);
              return true;
            },
            1)),
        routing_([&r] { r.route(1); }) {
    wait_until(inside_);
  }
  held_inside(const held_inside&) = delete;
  held_inside& operator=(const held_inside&) = delete;
  ~held_inside() { release(); }

  routekit::destination<int>* clone() const noexcept { return clone_; }
  void release() {
    leave_.store(true);
    if (routing_.joinable()) routing_.join();
  }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> leave_{false};
  routekit::destination<int>* clone_;
  std::thread routing_;
};

class SharedRouterEnd : public ::testing::TestWithParam<end_case> {};

TEST_P(SharedRouterEnd, WaitsForTheRoutingInsideTheDestination) {
  const end_case c = GetParam();
  routekit::shared_router<int> r;
  std::atomic<bool> ended{false};
  held_inside held(r);
  auto* const clone = held.clone();
  auto reg = std::make_unique<registration>(r, clone);
  const routekit::connection link = r.connection_for(clone);
  switch (c.before) {
    case removed_before::no:
      break;
    case removed_before::by_remove:
      EXPECT_TRUE(r.remove_destination(clone));
      break;
    case removed_before::by_clear:
      r.clear();
      break;
    case removed_before::by_disconnect:
      EXPECT_TRUE(routekit::connection(link).disconnect());
      break;
  }
  std::thread ender([&] {
    switch (c.how) {
      case ending::destructor:
        reg.reset();
        break;
      case ending::reset:
        reg->reset();
        break;
      case ending::move_assigned:
        *reg = registration{};
        break;
      case ending::disconnect_and_wait:
        static_cast<void>(routekit::connection(link).disconnect_and_wait());
        break;
    }
    ended.store(true);
  });
  // The routing is still inside: the end has not returned, however long
  // it is given.
  EXPECT_FALSE(set_within(ended, 20000));
  EXPECT_FALSE(link.connected());
  held.release();
  ender.join();
  EXPECT_TRUE(ended.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedRouterEnd,
    ::testing::Values(end_case{ending::destructor, removed_before::no},
                      end_case{ending::reset, removed_before::no},
                      end_case{ending::move_assigned, removed_before::no},
                      end_case{ending::disconnect_and_wait, removed_before::no},
                      end_case{ending::destructor, removed_before::by_remove},
                      end_case{ending::reset, removed_before::by_clear},
                      end_case{ending::disconnect_and_wait, removed_before::by_disconnect}));

// The end that does not wait returns while the routing is still inside.
TEST(SharedRouterEndNoWait, ReturnsWhileARoutingIsInside) {
  for (const bool by_tag_at_reset : {false, true}) {
    routekit::shared_router<int> r;
    held_inside held(r);
    auto* const clone = held.clone();
    if (by_tag_at_reset) {
      registration reg(r, clone);
      EXPECT_TRUE(reg.waits());
      reg.reset(routekit::no_wait);
    } else {
      const registration reg(r, clone, routekit::no_wait);
      EXPECT_FALSE(reg.waits());
    }
    EXPECT_FALSE(r.connection_for(clone).connected());
  }
}

// Ended from inside a routing on its own thread, the registration leaves
// that routing out: it returns, and that routing offers the destination
// nothing more, also where another thread removed it first.
TEST(SharedRouterEndInside, LeavesItsOwnRoutingOutAndStopsIt) {
  for (const bool removed_elsewhere_first : {false, true}) {
    routekit::shared_router<int> r;
    int later_offers = 0;
    std::unique_ptr<registration> later_reg;
    r.add_destination(
        [&](const int&) {
          if (removed_elsewhere_first) {
            std::thread([&] { EXPECT_TRUE(r.remove_destination(later_reg->get())); }).join();
          }
          later_reg.reset();
          return false;
        },
        5);
    later_reg = std::make_unique<registration>(r, r.add_destination(
                                                      [&](const int&) {
                                                        ++later_offers;
                                                        return true;
                                                      },
                                                      1));
    EXPECT_EQ(r.route(1), nullptr);
    EXPECT_EQ(later_offers, 0);
  }
}

// Has two threads route through `r` at once, each calling `inside` (with 0
// on one, 1 on the other) from a destination added here, once both are
// inside it.
void both_inside_then(routekit::shared_router<int>& r,
                      const std::function<void(std::size_t)>& inside) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  r.add_destination(
      [arrived, &inside](const int& record) {
        arrived->fetch_add(1);
        while (arrived->load() != 2) std::this_thread::yield();
        inside(static_cast<std::size_t>(record));
        return true;
      },
      9);
  std::thread first([&] { r.route(0); });
  std::thread second([&] { r.route(1); });
  first.join();
  second.join();
}

// A destination whose owner has died is called no more, so its end needs
// no wait: two threads, each inside a routing, let the last share of a
// tracked owner go, whose member registration then ends. Were those ends
// to wait, each would wait for the other's routing.
TEST(SharedRouterEndTracked, OwnersDyingInsideRoutingsOnTwoThreads) {
  struct owner {
    registration reg;
  };
  routekit::shared_router<int> r;
  std::vector<std::shared_ptr<owner>> owners(2);
  for (std::shared_ptr<owner>& o : owners) {
    o = std::make_shared<owner>();
    o->reg = {r, r.add_tracked_destination(
                     o, [](const int&) { return false; }, 1)};
  }
  both_inside_then(r, [&](std::size_t which) { owners[which].reset(); });
  // Each registration ended, without a wait, as its owner died: only the
  // destination the routings were inside is left.
  EXPECT_EQ(r.size(), 1U);
}

// Two threads, each inside a routing, end registrations that do wait: each
// waits for the other's routing, which cannot end. The program stops with
// one line instead of hanging.
TEST(SharedRouterEndDeathTest, TwoThreadsWaitingForEachOtherStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        routekit::shared_router<int> r;
        std::vector<std::unique_ptr<registration>> ends(2);
        for (std::unique_ptr<registration>& e : ends) {
          e = std::make_unique<registration>(
              r, r.add_destination([](const int&) { return false; }, 1));
        }
        both_inside_then(r, [&](std::size_t which) { ends[which].reset(); });
      },
      "wait for each other's routings for ever; track those destinations");
}

// The guide's one-shot: routings on two threads may both be inside it;
// the flag lets one act, and that one removes it without waiting, which
// is sound since the state it touches lives in the clone.
struct one_shot : routekit::destination<int> {
  one_shot(routekit::shared_router<int>& router, std::atomic<int>& count)
      : bus(&router), acted(&count) {}
  one_shot(const one_shot& other)
      : routekit::destination<int>(other), bus(other.bus), acted(other.acted) {}
  one_shot& operator=(const one_shot&) = delete;
  ~one_shot() override = default;
  bool distribute(const int& level) override {
    if (level < 9 || fired.exchange(true)) return false;
    bus->remove_destination(this);
    acted->fetch_add(1);
    return true;
  }
  routekit::shared_router<int>* bus;
  std::atomic<int>* acted;
  std::atomic<bool> fired{false};
};

TEST(SharedRouterOneShot, ActsOnceOnTwoThreads) {
  std::atomic<int> acted{0};
  routekit::shared_router<int> bus;
  for (int round = 0; round != 200; ++round) bus.add_destination(one_shot(bus, acted), 1);
  std::vector<std::thread> routing;
  for (int t = 0; t != 2; ++t) {
    routing.emplace_back([&] {
      for (int i = 0; i != 400; ++i) bus.route(9);
    });
  }
  for (std::thread& t : routing) t.join();
  EXPECT_EQ(acted.load(), 200);
  EXPECT_EQ(bus.snapshot().size(), 0U);
}

// On a router, disconnect_and_wait() is disconnect().
TEST(RouterEnd, DisconnectAndWaitDisconnects) {
  routekit::router<int> r;
  auto* const clone = r.add_destination([](const int&) { return true; }, 1);
  routekit::connection link = r.connection_for(clone);
  EXPECT_TRUE(link.disconnect_and_wait());
  EXPECT_FALSE(link.disconnect_and_wait());
  EXPECT_EQ(r.size(), 0U);
}

}  // namespace
