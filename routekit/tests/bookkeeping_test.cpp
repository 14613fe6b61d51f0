// SPDX-License-Identifier: MIT
// What the router keeps track of while it routes: whose routings and kept
// arrays are whose when two routers of one type nest, when a removed clone
// is deleted, what route answers for a taker that removed itself, and what
// moving a router and a registration hand over.

#include <gtest/gtest.h>

#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <string>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using names = std::vector<std::string>;
using clone_pointer = const routekit::destination<int>*;

// Two routers a and b of one type, which share this thread's chain of
// routings and its list of kept arrays.
template <class Order>
class TwoRouters : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(TwoRouters, orders);

TYPED_TEST(TwoRouters, ChangesToTheOneThatIsNotRoutingTakeEffectAtOnce) {
  ledger log;
  routekit::router<int, TypeParam> a;
  routekit::router<int, TypeParam> b;
  clone_pointer const idle = b.add_destination(probe<int>(log, "idle"), 1);
  b.set_default_destination(probe<int>(log, "idle default"));
  // Deletions seen right after each change: b is not routing, so nothing
  // of it needs keeping.
  std::vector<int> deleted_at_once;
  a.add_destination(
      [&](const int&) {
        b.remove_destination(idle);
        deleted_at_once.push_back(log.deleted["idle"]);
        b.remove_default_destination();
        deleted_at_once.push_back(log.deleted["idle default"]);
        return true;
      },
      1);
  a.route(0);
  EXPECT_EQ(deleted_at_once, (std::vector<int>{1, 1}));
}

TYPED_TEST(TwoRouters, ARoutingOfTheOtherNestedInsideLeavesThisRoutingAlone) {
  ledger log;
  routekit::router<int, TypeParam> a;
  routekit::router<int, TypeParam> b;
  b.add_destination(
      [&b](const int&) {
        b.clear();  // b's array and b's default: a's routing must not notice
        return false;
      },
      1);
  b.set_default_destination(probe<int>(log, "b default"));
  a.add_destination(
      [&](const int& n) {
        a.add_destination(probe<int>(log, "a added"), 0);  // a now walks a kept array
        b.route(n);
        return false;
      },
      2);
  a.add_destination(probe<int>(log, "a after"), 1);
  a.set_default_destination(probe<int>(log, "a default"));
  a.route(0);
  EXPECT_EQ(log.offers, (names{"a after", "a default"}));
}

TYPED_TEST(TwoRouters, EachReleasesWhatItKeptWhenItsOwnOutermostRoutingEnds) {
  ledger log;
  routekit::router<int, TypeParam> a;
  routekit::router<int, TypeParam> b;
  clone_pointer const b_removed = b.add_destination(probe<int>(log, "b removed"), 2);
  b.add_destination(
      [&](const int&) {
        b.remove_destination(b_removed);
        return false;
      },
      1);
  clone_pointer const a_removed = a.add_destination(probe<int>(log, "a removed"), 2);
  a.add_destination(
      [&](const int& n) {
        a.remove_destination(a_removed);
        b.route(n);
        // b's routing has ended, a's has not: only b's removal is gone.
        EXPECT_EQ(log.deleted["b removed"], 1);
        EXPECT_EQ(log.deleted["a removed"], 0);
        return false;
      },
      1);
  a.route(0);
  EXPECT_EQ(log.deleted["a removed"], 1);
}

template <class Order>
class Bookkeeping : public ::testing::Test {};
TYPED_TEST_SUITE(Bookkeeping, orders);

TYPED_TEST(Bookkeeping, RouteNamesATakerThatRemovedItselfWhileTakingTheRecord) {
  routekit::router<int, TypeParam> r;
  clone_pointer taker = nullptr;
  taker = r.add_destination(
      [&](const int&) {
        r.remove_destination(taker);
        return true;
      },
      1);
  // Keeps the clone alive past the routing, so that its address is still its own.
  const auto share = *r.find(taker);
  EXPECT_EQ(r.route(0), taker);
  EXPECT_FALSE(r.contains(taker));
}

TYPED_TEST(Bookkeeping, ARangeDeletesWhatOneRecordRemovedBeforeRoutingTheNext) {
  ledger log;
  routekit::router<int, TypeParam> r;
  clone_pointer leaving = nullptr;
  leaving = r.add_destination(probe<int>(log, "leaving",
                                         [&](const int&) {
                                           r.remove_destination(leaving);
                                           return false;
                                         }),
                              2);
  std::vector<int> deletions_seen;
  r.add_destination(
      [&](const int&) {
        deletions_seen.push_back(log.deleted["leaving"]);
        return false;
      },
      1);
  const std::vector<int> records{1, 2};
  r.distribute(records.begin(), records.end());
  EXPECT_EQ(deletions_seen, (std::vector<int>{0, 1}));
}

TYPED_TEST(Bookkeeping, ASecondChangeInARoutingEditsTheCopyTheFirstMade) {
  ledger log;
  routekit::router<int, TypeParam> r;
  int deleted_at_removal = -1;
  r.add_destination(
      [&](const int&) {
        // The first change moves the router to a copy; no routing walks
        // that copy, so a clone added and removed there goes at once.
        const auto* const brief = r.add_destination(probe<int>(log, "brief"), 0);
        r.remove_destination(brief);
        deleted_at_removal = log.deleted["brief"];
        return true;
      },
      1);
  r.route(0);
  EXPECT_EQ(deleted_at_removal, 1);
}

TEST(MoveAssignment, ReleasesTheOldDefaultAndTakesTheOtherOne) {
  ledger log;
  routekit::router<int> source;
  clone_pointer const moved_default = source.set_default_destination(probe<int>(log, "moved"));
  routekit::router<int> target;
  target.set_default_destination(probe<int>(log, "old"));

  target = std::move(source);
  EXPECT_EQ(log.deleted["old"], 1);
  EXPECT_EQ(log.deleted["moved"], 0);
  EXPECT_EQ(target.route(0), moved_default);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): specified
  EXPECT_EQ(source.default_handle(), nullptr);
  clone_pointer const fresh = source.set_default_destination(probe<int>(log, "fresh"));
  EXPECT_EQ(source.route(0), fresh);
  EXPECT_EQ(log.offers, (names{"moved", "fresh"}));
}

TEST(ScopedRegistrationMove, ConstructingTakesTheRegistrationAway) {
  ledger log;
  routekit::router<int> r;
  routekit::scoped_registration original(r, r.add_destination(probe<int>(log, "moved"), 1));
  auto* const clone = original.get();
  decltype(original) taken(std::move(original));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): specified
  EXPECT_EQ(original.get(), nullptr);
  original.reset();  // removes nothing: the registration is taken's now
  EXPECT_EQ(taken.get(), clone);
  ASSERT_TRUE(r.contains(clone));
  EXPECT_EQ(*r.find(clone)->count, 2U);  // the router's share and taken's
}

}  // namespace
