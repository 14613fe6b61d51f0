// SPDX-License-Identifier: MIT
// Blocking: a destination that stays registered, state and all, but is
// offered nothing until it is unblocked; and scoped blocks, which unblock
// what they blocked when they go, on either router.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <routekit/connection.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_block.hpp>
#include <routekit/shared_router.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::pinned;
using routekit_test::probe;
using routekit_test::stored;
using routekit_test::stored_heap;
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

template <class Router>
class ScopedBlock : public ::testing::Test {};
using router_kinds = ::testing::Types<routekit::router<int, routekit::heap_order>,
                                      routekit::router<int, routekit::priority_order>,
                                      routekit::shared_router<int, routekit::heap_order>,
                                      routekit::shared_router<int, routekit::priority_order>>;
TYPED_TEST_SUITE(ScopedBlock, router_kinds);

// Either router's trying order, as (priority, name) pairs.
template <class Router>
stored_heap order_of(const Router& r) {
  if constexpr (requires { r.handles(); }) {
    return stored(r);
  } else {
    stored_heap heap;
    for (const auto e : r.snapshot().handles()) {
      heap.emplace_back(e.priority, dynamic_cast<const probe<int>&>(*e.dest).name());
    }
    return heap;
  }
}

// Deletes what was removed: a router does at once, a shared router once a
// check finds no routing reaches it.
template <class Router>
void settle(Router& r) {
  if constexpr (requires { r.wait_for_routings(); }) r.wait_for_routings();
}

// Whether the router still holds the registration, blocked or not.
template <class Router>
bool registered(const Router& r, const routekit::destination<int>* clone) {
  return r.connection_for(clone).connected();
}

// While it lives, the destination is blocked as `block` blocks it; when it
// goes, the destination is back where `unblock` would put it: checked
// against a twin blocked and unblocked by hand, for each destination.
TYPED_TEST(ScopedBlock, MutesForItsScopeAndPutsItBackAsUnblockDoes) {
  const std::uint32_t priorities[] = {1, 3, 1, 2, 3, 0};
  for (std::size_t which = 0; which < std::size(priorities); ++which) {
    ledger log;
    ledger twin_log;
    TypeParam r;
    TypeParam by_hand;
    std::vector<const routekit::destination<int>*> clones;
    std::vector<const routekit::destination<int>*> twins;
    for (std::size_t i = 0; i < std::size(priorities); ++i) {
      const std::string name = std::to_string(i);
      clones.push_back(r.add_destination(probe<int>(log, name), priorities[i]));
      twins.push_back(by_hand.add_destination(probe<int>(twin_log, name), priorities[i]));
    }
    const std::string name = std::to_string(which);
    {
      const routekit::scoped_block quiet(r, clones[which]);
      EXPECT_TRUE(quiet.blocking());
      EXPECT_EQ(quiet.get(), clones[which]);
      EXPECT_TRUE(r.blocked(clones[which])) << name;
      EXPECT_TRUE(registered(r, clones[which]));
      ASSERT_TRUE(by_hand.block(twins[which]));
      EXPECT_EQ(order_of(r), order_of(by_hand)) << "blocked " << name;
      r.route(0);
      EXPECT_EQ(std::count(log.offers.begin(), log.offers.end(), name), 0) << name;
      EXPECT_EQ(log.offers.size(), std::size(priorities) - 1);
    }
    EXPECT_FALSE(r.blocked(clones[which])) << name;
    ASSERT_TRUE(by_hand.unblock(twins[which]));
    EXPECT_EQ(order_of(r), order_of(by_hand)) << "unblocked " << name;
  }
}

// A scoped block that finds nothing to block holds nothing, and its end
// leaves the destination as it found it: blocks are not counted.
TYPED_TEST(ScopedBlock, OneThatBlocksNothingHoldsAndUnblocksNothing) {
  enum class found { blocked_by_hand, blocked_by_another, not_registered, null, removed };
  for (const found what : {found::blocked_by_hand, found::blocked_by_another, found::not_registered,
                           found::null, found::removed}) {
    SCOPED_TRACE(static_cast<int>(what));
    ledger log;
    TypeParam r;
    auto* const target = r.add_destination(probe<int>(log, "target"), 2);
    r.add_destination(probe<int>(log, "other"), 1);
    probe<int> stranger(log, "stranger");
    std::optional<routekit::scoped_block<TypeParam>> first;
    const routekit::destination<int>* named = target;
    switch (what) {
      case found::blocked_by_hand:
        ASSERT_TRUE(r.block(target));
        break;
      case found::blocked_by_another:
        first.emplace(r, target);
        ASSERT_TRUE(first->blocking());
        break;
      case found::not_registered:
        named = &stranger;
        break;
      case found::null:
        named = nullptr;
        break;
      case found::removed:
        ASSERT_TRUE(r.remove_destination(target));
        settle(r);
        break;
    }
    const std::size_t size_before = r.size();
    const bool blocked_before = what != found::removed && r.blocked(target);
    {
      const routekit::scoped_block<TypeParam> nothing(r, named);
      EXPECT_FALSE(nothing.blocking());
      EXPECT_EQ(nothing.get(), nullptr);
      EXPECT_EQ(r.size(), size_before);
    }
    EXPECT_EQ(r.size(), size_before);
    if (what != found::removed) {
      EXPECT_EQ(r.blocked(target), blocked_before);
    }
    // The one that blocked it is the one that unblocks it.
    if (first) {
      first.reset();
      EXPECT_FALSE(r.blocked(target));
      EXPECT_EQ(r.size(), 2U);
    }
  }
  routekit::scoped_block<TypeParam> empty;
  EXPECT_FALSE(empty.blocking());
  empty.unblock();  // nothing to end
  EXPECT_FALSE(empty.blocking());
}

// Its end does nothing once the destination or its router is gone, and
// follows the destination to the router it moved to.
TYPED_TEST(ScopedBlock, ItsEndIsHarmlessOnceTheDestinationOrRouterIsGone) {
  enum class gone { removed, cleared, owner_died, router_destroyed, router_assigned, moved };
  for (const gone how : {gone::removed, gone::cleared, gone::owner_died, gone::router_destroyed,
                         gone::router_assigned, gone::moved}) {
    SCOPED_TRACE(static_cast<int>(how));
    ledger log;
    std::optional<TypeParam> r(std::in_place);
    auto owner = std::make_shared<int>(1);
    auto* const target = r->add_tracked_destination(owner, probe<int>(log, "target"), 2);
    r->add_destination(probe<int>(log, "other"), 1);
    routekit::scoped_block<TypeParam> quiet(*r, target);
    ASSERT_TRUE(quiet.blocking());
    std::optional<TypeParam> moved_to;
    switch (how) {
      case gone::removed:
        ASSERT_TRUE(r->remove_destination(target));
        break;
      case gone::cleared:
        r->clear();
        break;
      case gone::owner_died:
        owner.reset();
        EXPECT_EQ(r->remove_expired(), 1U);
        break;
      case gone::router_destroyed:
        r.reset();
        break;
      case gone::router_assigned:
        *r = TypeParam();
        break;
      case gone::moved:
        moved_to.emplace(std::move(*r));
        break;
    }
    if (r) settle(*r);
    EXPECT_TRUE(quiet.blocking());  // it holds the block it took, whatever came of it
    if (how == gone::moved) {
      EXPECT_TRUE(moved_to->blocked(target));
      quiet.unblock();
      EXPECT_FALSE(moved_to->blocked(target));
      EXPECT_EQ(moved_to->size(), 2U);
    } else {
      quiet.unblock();
      if (r) {
        EXPECT_EQ(r->size(), how == gone::removed || how == gone::owner_died ? 1U : 0U);
      }
    }
    EXPECT_FALSE(quiet.blocking());
  }
}

// The registration it blocked is the one it unblocks: a later clone at the
// same address, blocked by hand, stays blocked.
TYPED_TEST(ScopedBlock, NeverUnblocksALaterDestinationAtTheSameAddress) {
  TypeParam r;
  auto* const first = r.add_destination(pinned{}, 1);
  {
    const routekit::scoped_block stale(r, first);
    ASSERT_TRUE(stale.blocking());
    ASSERT_TRUE(r.remove_destination(first));
    settle(r);  // deletes the first clone
    auto* const again = r.add_destination(pinned{}, 1);
    ASSERT_EQ(static_cast<void*>(again), static_cast<void*>(first));
    ASSERT_TRUE(r.block(again));
  }
  EXPECT_TRUE(r.blocked(first));  // the later one, at the same address
  EXPECT_EQ(r.size(), 0U);
  ASSERT_TRUE(r.remove_destination(first));
  settle(r);
}

// Moving hands the block over; a move assignment ends the block the target
// held first.
TYPED_TEST(ScopedBlock, MovesHandTheBlockOver) {
  ledger log;
  TypeParam r;
  auto* const a = r.add_destination(probe<int>(log, "a"), 1);
  auto* const b = r.add_destination(probe<int>(log, "b"), 2);
  routekit::scoped_block<TypeParam> holder(r, a);
  routekit::scoped_block<TypeParam> taken(std::move(holder));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): it holds nothing now
  EXPECT_FALSE(holder.blocking());
  EXPECT_TRUE(taken.blocking());
  EXPECT_EQ(taken.get(), a);
  routekit::scoped_block<TypeParam> other(r, b);
  EXPECT_EQ(r.size(), 0U);
  other = std::move(taken);
  EXPECT_FALSE(r.blocked(b));
  EXPECT_TRUE(r.blocked(a));
  EXPECT_EQ(other.get(), a);
  other.unblock();
  EXPECT_EQ(r.size(), 2U);
}

// Made inside a routing, it mutes the destination for the rest of the
// record, as `block` does there; its end there counts from the next one.
TYPED_TEST(ScopedBlock, InsideARoutingItCountsAsBlockDoes) {
  ledger log;
  TypeParam r;
  const routekit::destination<int>* later = nullptr;
  std::optional<routekit::scoped_block<TypeParam>> quiet;
  r.add_destination(probe<int>(log, "changer",
                               [&](const int& n) {
                                 if (n == 1) quiet.emplace(r, later);
                                 if (n == 2) quiet.reset();
                                 return false;
                               }),
                    9);
  later = r.add_destination(probe<int>(log, "later"), 1);
  r.route(1);
  EXPECT_EQ(log.offers, (names{"changer"}));
  EXPECT_TRUE(quiet->blocking());
  log.offers.clear();
  r.route(2);
  EXPECT_EQ(log.offers, (names{"changer"}));
  log.offers.clear();
  r.route(3);
  EXPECT_EQ(log.offers, (names{"changer", "later"}));
}

// A shared router's scoped block may end on another thread.
TEST(ScopedBlockThreads, ASharedRoutersBlockEndsOnAnyThread) {
  ledger log;
  routekit::shared_router<int> r;
  auto* const muted = r.add_destination(probe<int>(log, "muted"), 1);
  routekit::scoped_block quiet(r, muted);
  ASSERT_TRUE(r.blocked(muted));
  std::thread([held = std::move(quiet)]() mutable { held.unblock(); }).join();
  EXPECT_FALSE(r.blocked(muted));
  r.route(0);
  EXPECT_EQ(log.offers, (names{"muted"}));
}

}  // namespace
