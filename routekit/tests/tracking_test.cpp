// SPDX-License-Identifier: MIT
// Tracked destinations: a registration that ends by itself once its owner
// dies, passed over by routing at once and removed by the next change.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <routekit/router.hpp>
#include <string>
#include <thread>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using names = std::vector<std::string>;

struct owner {
  std::string name;
};

template <class Order>
class Tracking : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(Tracking, orders);

TYPED_TEST(Tracking, AnOwnersDeathEndsTheRegistration) {
  ledger log;
  routekit::router<int, TypeParam> r;
  auto window = std::make_shared<owner>(owner{"window"});
  auto* const tracked = r.add_tracked_destination(
      window, probe<int>(log, "tracked", [](const int& n) { return n == 1; }), 2);
  static_assert(
      std::is_same_v<decltype(tracked), routekit::tracked_destination<int, probe<int>>* const>);
  auto* const fallback = r.set_default_destination(probe<int>(log, "default"));
  auto* const other = r.add_destination(probe<int>(log, "other"), 1);

  EXPECT_EQ(r.route(1), tracked);
  EXPECT_EQ(tracked->get().name(), "tracked");
  EXPECT_FALSE(tracked->expired());

  window.reset();
  EXPECT_TRUE(tracked->expired());
  log.offers.clear();
  EXPECT_EQ(r.route(1), fallback);  // passed over, without a word
  EXPECT_EQ(log.offers, (names{"other", "default"}));
  EXPECT_TRUE(r.contains(tracked));  // until the next change
  EXPECT_EQ(log.deleted["tracked"], 0);

  ASSERT_TRUE(r.set_priority(other, 3));
  EXPECT_EQ(r.size(), 1U);
  EXPECT_EQ(log.deleted["tracked"], 1);
  EXPECT_EQ(r.handles()[0].dest, other);
}

TYPED_TEST(Tracking, TheOwnerLivesThroughEveryCallAndMayDieInsideOne) {
  ledger log;
  routekit::router<int, TypeParam> r;
  auto session = std::make_shared<owner>(owner{"session"});
  std::weak_ptr<owner> watched = session;
  bool alive_after_reset = false;
  // The destination itself lets go of its owner: the owner must live until
  // the call returns.
  r.add_tracked_destination(
      session,
      [&](const int&) {
        session.reset();
        alive_after_reset = !watched.expired();
        return false;
      },
      3);
  r.add_tracked_destination(watched.lock(), probe<int>(log, "same owner"), 2);
  r.add_destination(probe<int>(log, "untracked"), 1);

  r.route(1);
  EXPECT_TRUE(alive_after_reset);
  EXPECT_TRUE(watched.expired());
  // Its owner died during the record: the later destination it shares the
  // owner with was passed over.
  EXPECT_EQ(log.offers, (names{"untracked"}));

  // A change made inside the next routing removes the one found dead, there
  // and then. The first one, whose owner died as its call ended, has not
  // been met since, and stays.
  r.add_destination(probe<int>(log, "changer",
                               [&r, &log](const int&) {
                                 r.add_destination(probe<int>(log, "added inside"), 0);
                                 return true;
                               }),
                    5);
  r.route(2);
  EXPECT_EQ(r.size(), 4U);
  EXPECT_EQ(log.deleted["same owner"], 1);
  EXPECT_EQ(log.live, 3);
}

// Destinations whose owner is already dead, a removal by hand of one found
// dead, and the router going with dead ones still marked: each clone is
// deleted once.
TYPED_TEST(Tracking, MarkedDestinationsAreDeletedOnceWhicheverWayTheyGo) {
  ledger log;
  {
    routekit::router<int, TypeParam> r;
    std::vector<std::shared_ptr<owner>> owners;
    std::vector<const routekit::destination<int>*> clones;
    for (int i = 0; i < 6; ++i) {
      owners.push_back(std::make_shared<owner>());
      clones.push_back(
          r.add_tracked_destination(owners.back(), probe<int>(log, std::to_string(i)), 1));
    }
    r.add_tracked_destination(std::shared_ptr<owner>(), probe<int>(log, "never owned"), 1);
    owners.clear();
    r.route(1);
    EXPECT_EQ(r.size(), 7U);
    EXPECT_EQ(log.live, 7);
    // A handle the user copied keeps one clone beyond its removal.
    const auto kept = *r.find(clones[0]);
    EXPECT_TRUE(r.remove_destination(clones[1]));  // held until this change reaped it
    EXPECT_EQ(r.size(), 0U);
    EXPECT_EQ(log.live, 1);
    EXPECT_EQ(log.deleted["0"], 0);

    // Offered by hand, through a handle the user kept, after its removal:
    // it marks itself, and is deleted before the router's next change.
    auto by_hand = std::make_shared<owner>();
    auto* const removed = r.add_tracked_destination(by_hand, probe<int>(log, "by hand"), 1);
    auto copy = *r.find(removed);
    ASSERT_TRUE(r.remove_destination(removed));
    by_hand.reset();
    EXPECT_FALSE(copy.dest->distribute(0));
    copy.destroy();
    EXPECT_EQ(log.deleted["by hand"], 1);
    r.add_destination(probe<int>(log, "after"), 1);
    EXPECT_EQ(r.size(), 1U);

    // Found dead, then the router goes before any change.
    auto last = std::make_shared<owner>();
    r.add_tracked_destination(last, probe<int>(log, "left marked"), 1);
    last.reset();
    r.route(2);
  }
  EXPECT_EQ(log.live, 0);
  for (const auto& [name, times] : log.deleted) EXPECT_EQ(times, 1) << name;
}

// Several threads meet the same dead destinations at the same moment: each
// is marked once, and the change that follows removes exactly those.
TEST(TrackingThreads, RoutingsOnManyThreadsMarkTheDeadOnce) {
  constexpr int destinations = 256;
  constexpr int threads = 2;
  for (int round = 0; round < 100; ++round) {
    routekit::router<int> r;
    std::vector<std::shared_ptr<int>> owners;
    for (int i = 0; i < destinations; ++i) {
      owners.push_back(std::make_shared<int>(i));
      r.add_tracked_destination(
          owners.back(), [](const int&) { return false; }, 1);
    }
    // Every owner but the last few dies; the threads start together.
    owners.erase(owners.begin(), owners.end() - 8);
    std::atomic<int> ready{0};
    std::vector<std::thread> routing;
    routing.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      routing.emplace_back([&r, &ready] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        r.route(0);
      });
    }
    for (std::thread& t : routing) t.join();
    r.add_destination([](const int&) { return true; }, 0);
    ASSERT_EQ(r.size(), 9U) << "round " << round;
  }
}

}  // namespace
