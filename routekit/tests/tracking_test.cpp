// SPDX-License-Identifier: MIT
// Tracked destinations: a registration that ends by itself once its owner
// dies, passed over by routing at once and removed by the next change.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>
#include <string>
#include <thread>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using routekit_test::stored_heap;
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

template <class Router>
class RemoveExpired : public ::testing::Test {};
using tracking_routers = ::testing::Types<routekit::router<int, routekit::heap_order>,
                                          routekit::router<int, routekit::priority_order>,
                                          routekit::shared_router<int, routekit::heap_order>,
                                          routekit::shared_router<int, routekit::priority_order>>;
TYPED_TEST_SUITE(RemoveExpired, tracking_routers);

// The name of a probe's clone, tracked or not.
const std::string& name_of(const routekit::destination<int>* clone) {
  if (const auto* tracked =
          dynamic_cast<const routekit::tracked_destination<int, probe<int>>*>(clone)) {
    return tracked->get().name();
  }
  return dynamic_cast<const probe<int>&>(*clone).name();
}

// Either router's trying order, as (priority, name) pairs.
template <class Router>
stored_heap trying_order(const Router& r) {
  stored_heap heap;
  if constexpr (requires { r.handles(); }) {
    for (const auto& h : r.handles()) heap.emplace_back(h.priority, name_of(h.dest));
  } else {
    for (const auto e : r.snapshot().handles()) heap.emplace_back(e.priority, name_of(e.dest));
  }
  return heap;
}

// Deletes what was removed, as a router does at once.
template <class Router>
void deleted_now(Router& r) {
  if constexpr (requires { r.wait_for_routings(); }) r.wait_for_routings();
}

// Every tracked destination whose owner has died goes, met by a routing or
// not, blocked or not, and nothing else: first those routings marked (the
// last marked first), then the others in storage order, then the blocked
// ones, each as remove_destination takes it out. Checked against a twin
// router of untracked copies from which remove_destination takes the same
// ones in that order.
TYPED_TEST(RemoveExpired, RemovesEveryDeadOneAsRemovalsWouldAndSaysHowMany) {
  enum kind { untracked, alive, met, never_owned, unmet };
  const struct {
    const char* name;
    std::uint32_t priority;
    kind what;
    bool blocked;
  } made_ones[] = {
      {"u0", 2, untracked, false},      {"unmet1", 4, unmet, false}, {"unmet2", 3, unmet, false},
      {"alive3", 2, alive, false},      {"u4", 1, untracked, false}, {"alive5", 4, alive, true},
      {"met6", 4, met, false},          {"u7", 1, untracked, true},  {"alive8", 3, alive, false},
      {"null9", 1, never_owned, false}, {"met10", 0, met, false},    {"unmet11", 4, unmet, true},
      {"met12", 3, met, false},         {"u13", 2, untracked, false}};
  ledger log;
  ledger twin_log;
  TypeParam r;
  routekit::router<int, typename TypeParam::order_type> twin;
  std::vector<std::shared_ptr<int>> owners;
  std::vector<const routekit::destination<int>*> clones;
  std::vector<const routekit::destination<int>*> twins;
  for (const auto& made_one : made_ones) {
    const probe<int> made(log, made_one.name);
    if (made_one.what == untracked) {
      clones.push_back(r.add_destination(made, made_one.priority));
      owners.emplace_back();
    } else {
      owners.push_back(made_one.what == never_owned ? nullptr : std::make_shared<int>(0));
      clones.push_back(r.add_tracked_destination(owners.back(), made, made_one.priority));
    }
    twins.push_back(twin.add_destination(probe<int>(twin_log, made_one.name), made_one.priority));
  }
  std::size_t dead = 0;
  for (std::size_t i = 0; i < std::size(made_ones); ++i) {
    if (made_ones[i].blocked) {
      ASSERT_TRUE(r.block(clones[i]));
      ASSERT_TRUE(twin.block(twins[i]));
    }
    if (made_ones[i].what == met) owners[i].reset();
    dead +=
        made_ones[i].what == met || made_ones[i].what == never_owned || made_ones[i].what == unmet
            ? 1
            : 0;
  }
  // A routing meets the dead ones it walks, in storage order, and marks them.
  const stored_heap met_in = trying_order(r);
  ASSERT_EQ(r.route(0), nullptr);
  for (std::size_t i = 0; i < std::size(made_ones); ++i) {
    if (made_ones[i].what == unmet) owners[i].reset();
  }

  EXPECT_EQ(r.remove_expired(), dead);

  const auto twin_of = [&](const std::string& name) {
    for (std::size_t i = 0; i < std::size(made_ones); ++i) {
      if (name == made_ones[i].name) return i;
    }
    return std::size(made_ones);
  };
  const stored_heap last_met_first(met_in.rbegin(), met_in.rend());
  for (const auto& [priority, name] : last_met_first) {
    const std::size_t i = twin_of(name);
    if (made_ones[i].what == met || made_ones[i].what == never_owned) {
      ASSERT_TRUE(twin.remove_destination(twins[i]));
    }
  }
  for (const auto& [priority, name] : trying_order(twin)) {
    const std::size_t i = twin_of(name);
    if (made_ones[i].what == unmet) {
      ASSERT_TRUE(twin.remove_destination(twins[i]));
    }
  }
  for (std::size_t i = 0; i < std::size(made_ones); ++i) {
    if (made_ones[i].what == unmet && made_ones[i].blocked) {
      ASSERT_TRUE(twin.remove_destination(twins[i]));
    }
  }
  EXPECT_EQ(trying_order(r), trying_order(twin));
  EXPECT_EQ(r.size(), twin.size());

  deleted_now(r);
  for (std::size_t i = 0; i < std::size(made_ones); ++i) {
    const bool gone = made_ones[i].what != untracked && made_ones[i].what != alive;
    EXPECT_EQ(r.connection_for(clones[i]).connected(), !gone) << made_ones[i].name;
    EXPECT_EQ(log.deleted[made_ones[i].name], gone ? 1 : 0) << made_ones[i].name;
  }
  EXPECT_TRUE(r.blocked(clones[5]));
  EXPECT_TRUE(r.blocked(clones[7]));
  EXPECT_EQ(r.remove_expired(), 0U);  // nothing left to remove
  EXPECT_EQ(trying_order(r), trying_order(twin));
}

// From inside a routing: the dead ones go at once, and their clones once
// that routing no longer holds them, as after remove_destination.
TYPED_TEST(RemoveExpired, FromInsideARoutingTheyGoAsRemovedOnesGo) {
  ledger log;
  TypeParam r;
  auto owner = std::make_shared<int>(0);
  const routekit::destination<int>* dead = nullptr;
  std::size_t removed = 0;
  r.add_destination(probe<int>(log, "remover",
                               [&](const int&) {
                                 owner.reset();
                                 removed = r.remove_expired();
                                 EXPECT_FALSE(r.connection_for(dead).connected());
                                 EXPECT_EQ(log.deleted["dead"], 0);
                                 return false;
                               }),
                    2);
  dead = r.add_tracked_destination(owner, probe<int>(log, "dead"), 1);
  r.add_destination(probe<int>(log, "after"), 0);
  r.route(0);
  EXPECT_EQ(removed, 1U);
  EXPECT_EQ(log.offers, (names{"remover", "after"}));
  deleted_now(r);
  EXPECT_EQ(log.deleted["dead"], 1);
  EXPECT_EQ(r.size(), 2U);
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
