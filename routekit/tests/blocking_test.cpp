// SPDX-License-Identifier: MIT
// Blocking: a destination that stays registered, state and all, but is
// offered nothing until it is unblocked.

#include <gtest/gtest.h>

#include <routekit/connection.hpp>
#include <routekit/router.hpp>
#include <string>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using routekit_test::stored;
using names = std::vector<std::string>;

template <class Order>
class Blocking : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(Blocking, orders);

// A destination that counts what it took: state that blocking must keep.
class tally : public routekit::destination<int> {
 public:
  bool distribute(const int& /*record*/) override { return ++taken > 0; }
  int taken = 0;
};

TYPED_TEST(Blocking, ABlockedDestinationStaysRegisteredButIsOfferedNothing) {
  ledger log;
  routekit::router<int, TypeParam> r;
  auto* const counter = r.add_destination(tally{}, 3);
  auto* const after =
      r.add_destination(probe<int>(log, "after", [](const int&) { return true; }), 1);
  const routekit::connection link = r.connection_for(counter);
  EXPECT_EQ(r.route(1), counter);

  ASSERT_TRUE(r.block(counter));
  EXPECT_FALSE(r.block(counter));  // once is enough
  EXPECT_TRUE(r.blocked(counter));
  EXPECT_EQ(r.size(), 1U);
  EXPECT_EQ(r.handles()[0].dest, after);
  EXPECT_TRUE(r.contains(counter));
  EXPECT_TRUE(link.connected());
  ASSERT_NE(r.find(counter), nullptr);
  EXPECT_EQ(r.find(counter)->dest, counter);
  EXPECT_EQ(*r.find(counter)->count, 1U);
  EXPECT_EQ(r.route(2), after);

  // Its priority can change while it waits, and counts when it returns.
  ASSERT_TRUE(r.set_priority(counter, 0));
  EXPECT_EQ(r.find(counter)->priority, 0U);
  EXPECT_EQ(r.size(), 1U);
  ASSERT_TRUE(r.unblock(counter));
  EXPECT_FALSE(r.unblock(counter));
  EXPECT_FALSE(r.blocked(counter));
  EXPECT_EQ(r.size(), 2U);
  EXPECT_EQ(r.route(3), after);
  ASSERT_TRUE(r.set_priority(counter, 5));
  EXPECT_EQ(r.route(4), counter);
  EXPECT_EQ(counter->taken, 2);  // its own state, kept

  // Only what the router holds, unblocked, can be blocked.
  tally mine;
  EXPECT_FALSE(r.block(&mine));
  EXPECT_FALSE(r.unblock(&mine));
  EXPECT_FALSE(r.block(nullptr));
  EXPECT_FALSE(r.unblock(after));
}

// Unblocked, a destination goes where a new one of its priority would:
// checked against a twin router where it is removed and added again.
TYPED_TEST(Blocking, UnblockingPlacesItAsANewAdditionOfItsPriority) {
  const std::uint32_t priorities[] = {1, 3, 1, 2, 1, 3, 0, 1, 2};
  for (std::size_t which = 0; which < std::size(priorities); ++which) {
    ledger log;
    routekit::router<int, TypeParam> blocked;
    routekit::router<int, TypeParam> readded;
    std::vector<const routekit::destination<int>*> clones;
    const routekit::destination<int>* twin = nullptr;
    for (std::size_t i = 0; i < std::size(priorities); ++i) {
      const std::string name = std::to_string(i);
      clones.push_back(blocked.add_destination(probe<int>(log, name), priorities[i]));
      auto* const added = readded.add_destination(probe<int>(log, name), priorities[i]);
      if (i == which) twin = added;
    }
    const std::string name = std::to_string(which);
    ASSERT_TRUE(blocked.block(clones[which]));
    ASSERT_TRUE(readded.remove_destination(twin));
    EXPECT_EQ(stored(blocked), stored(readded)) << "blocking " << name;
    ASSERT_TRUE(blocked.unblock(clones[which]));
    readded.add_destination(probe<int>(log, name), priorities[which]);
    EXPECT_EQ(stored(blocked), stored(readded)) << "unblocking " << name;
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      EXPECT_EQ(blocked.find(blocked.handles()[i].dest), &blocked.handles()[i]);
    }
  }
}

TYPED_TEST(Blocking, BlockedDestinationsAreReleasedOnceByEveryWayOut) {
  ledger log;
  {
    routekit::router<int, TypeParam> r;
    std::vector<const routekit::destination<int>*> clones;
    clones.reserve(4);
    for (int i = 0; i < 4; ++i) {
      clones.push_back(r.add_destination(probe<int>(log, "blocked " + std::to_string(i)), 1));
    }
    for (const auto* clone : clones) ASSERT_TRUE(r.block(clone));
    // Removed while blocked: the last blocked one takes its place, and is
    // still found.
    ASSERT_TRUE(r.remove_destination(clones[0]));
    EXPECT_EQ(log.deleted["blocked 0"], 1);
    EXPECT_FALSE(r.contains(clones[0]));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(r.find(clones[i])->dest, clones[i]);
    ASSERT_TRUE(r.unblock(clones[1]));
    EXPECT_EQ(r.size(), 1U);
    EXPECT_TRUE(r.blocked(clones[3]));

    routekit::router<int, TypeParam> moved(std::move(r));
    EXPECT_TRUE(moved.blocked(clones[2]));
    ASSERT_TRUE(moved.unblock(clones[2]));
    ASSERT_TRUE(moved.block(clones[2]));
    moved.clear();
    EXPECT_EQ(log.live, 0);
    moved.add_destination(probe<int>(log, "destroyed with its router"), 1);
    ASSERT_TRUE(moved.block(moved.handles()[0].dest));
  }
  EXPECT_EQ(log.live, 0);
  for (const auto& [name, times] : log.deleted) EXPECT_EQ(times, 1) << name;
}

// Blocked or unblocked from inside a routing: the record being routed is
// offered to neither change's destination; the next one sees the change.
TYPED_TEST(Blocking, InsideARoutingTheChangeCountsFromTheNextRecord) {
  ledger log;
  routekit::router<int, TypeParam> r;
  const routekit::destination<int>* later = nullptr;
  const routekit::destination<int>* returning = nullptr;
  r.add_destination(probe<int>(log, "changer",
                               [&](const int& n) {
                                 if (n == 1) {
                                   EXPECT_TRUE(r.block(later));
                                   EXPECT_TRUE(r.unblock(returning));
                                 }
                                 return false;
                               }),
                    9);
  later = r.add_destination(probe<int>(log, "later"), 1);
  returning = r.add_destination(probe<int>(log, "returning"), 2);
  ASSERT_TRUE(r.block(returning));
  r.route(1);
  EXPECT_EQ(log.offers, (names{"changer"}));
  log.offers.clear();
  r.route(2);
  EXPECT_EQ(log.offers, (names{"changer", "returning"}));
  EXPECT_TRUE(r.blocked(later));
}

}  // namespace
