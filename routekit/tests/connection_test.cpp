// SPDX-License-Identifier: MIT
// Connections and scoped registrations: an identity no later destination
// can take over, and registrations that outlive, or follow, their router.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <routekit/connection.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::pinned;
using routekit_test::probe;

template <class Order>
class Connection : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(Connection, orders);

TYPED_TEST(Connection, DisconnectsOnceAndNeverAnswersForALaterClone) {
  ledger log;
  routekit::router<int, TypeParam> r;
  r.add_destination(probe<int>(log, "stays"), 2);
  auto* const first = r.add_destination(probe<int>(log, "first"), 1);
  const routekit::connection c = r.connection_for(first);
  EXPECT_TRUE(c.connected());
  EXPECT_FALSE(routekit::connection() == c);

  // A copy names the same registration.
  routekit::connection disconnecting = c;
  EXPECT_TRUE(disconnecting == c);
  EXPECT_TRUE(disconnecting.disconnect());
  EXPECT_EQ(log.deleted["first"], 1);
  EXPECT_FALSE(c.connected());

  // Later clones of the same size: the allocator hands the freed address
  // out again (where it reuses addresses at all), and the connection must
  // still name the registration that is gone.
  std::vector<const routekit::destination<int>*> later;
  later.reserve(8);
  for (int i = 0; i < 8; ++i) later.push_back(r.add_destination(probe<int>(log, "later"), 1));
  routekit::connection stale = c;
  EXPECT_FALSE(stale.connected());
  EXPECT_FALSE(stale.disconnect());
  EXPECT_EQ(r.size(), 9U);
  EXPECT_EQ(log.deleted["later"], 0);
  for (const auto* clone : later) EXPECT_TRUE(r.contains(clone));

  // Removed by hand, then disconnected: nothing more happens.
  routekit::connection by_hand = r.connection_for(later.front());
  ASSERT_TRUE(r.remove_destination(later.front()));
  EXPECT_FALSE(by_hand.disconnect());
  EXPECT_EQ(log.deleted["later"], 1);

  // For what the router does not hold, and empty ones.
  probe<int> mine(log, "mine");
  EXPECT_FALSE(r.connection_for(&mine).connected());
  EXPECT_FALSE(r.connection_for(nullptr).connected());
  EXPECT_FALSE(routekit::connection().disconnect());
}

TYPED_TEST(Connection, ClearingOrDestroyingTheRouterEndsEveryConnection) {
  ledger log;
  routekit::connection cleared;
  routekit::connection destroyed;
  {
    routekit::router<int, TypeParam> r;
    cleared = r.connection_for(r.add_destination(probe<int>(log, "cleared"), 1));
    r.clear();
    EXPECT_FALSE(cleared.connected());
    // The same address, in the same router, after a clear.
    destroyed = r.connection_for(r.add_destination(probe<int>(log, "destroyed"), 1));
    EXPECT_FALSE(cleared.disconnect());
    EXPECT_TRUE(destroyed.connected());
  }
  EXPECT_FALSE(destroyed.connected());
  EXPECT_FALSE(destroyed.disconnect());
  EXPECT_EQ(log.deleted["destroyed"], 1);
  EXPECT_EQ(log.live, 0);
}

// A router moved onto: its old connections name nothing, even one whose
// clone's address and serial a later registration there takes over (here
// the token stays alive through a tracked clone that a user's handle keeps).
TYPED_TEST(Connection, AssigningOverARouterEndsItsConnections) {
  ledger log;
  routekit::router<int, TypeParam> target;
  auto owner = std::make_shared<int>(0);
  const auto kept = *target.find(target.add_tracked_destination(owner, probe<int>(log, "kept"), 1));
  routekit::connection stale =
      target.connection_for(target.add_destination(probe<int>(log, "old"), 1));
  routekit::router<int, TypeParam> source;
  source.add_destination(probe<int>(log, "source"), 1);
  target = std::move(source);
  EXPECT_EQ(log.deleted["old"], 1);
  auto* const later = target.add_destination(probe<int>(log, "later"), 1);
  EXPECT_FALSE(stale.connected());
  EXPECT_FALSE(stale.disconnect());
  EXPECT_TRUE(target.contains(later));
  EXPECT_EQ(target.size(), 2U);
}

// Registrations that outlive their router, by declaration order or by hand.
TYPED_TEST(Connection, ScopedRegistrationsOutliveOrFollowTheirRouter) {
  using router = routekit::router<int, TypeParam>;
  ledger log;

  // Declared before the router, so destroyed after it.
  {
    routekit::scoped_registration<router> outlives;
    router r;
    outlives = {r, r.add_destination(probe<int>(log, "outlived"), 1)};
    r.add_destination(probe<int>(log, "other"), 1);
  }
  EXPECT_EQ(log.deleted["outlived"], 1);
  EXPECT_EQ(log.deleted["other"], 1);

  // The router moved: the registration follows it and removes there.
  {
    router source;
    routekit::scoped_registration reg(source, source.add_destination(probe<int>(log, "moved"), 1));
    router target(std::move(source));
    EXPECT_EQ(target.size(), 1U);
    reg.reset();
    EXPECT_EQ(target.size(), 0U);
    EXPECT_EQ(log.deleted["moved"], 1);
  }

  // Moved by assignment, then destroyed, with the registration left.
  {
    routekit::scoped_registration<router> left;
    {
      router source;
      left = {source, source.add_destination(probe<int>(log, "assigned"), 1)};
      router target;
      auto* const old = target.add_destination(probe<int>(log, "replaced"), 1);
      const routekit::connection to_old = target.connection_for(old);
      target = std::move(source);
      EXPECT_FALSE(to_old.connected());
      EXPECT_EQ(log.deleted["replaced"], 1);
      ASSERT_TRUE(target.contains(left.get()));
    }
    EXPECT_EQ(log.deleted["assigned"], 0);  // the registration's share keeps it
  }
  EXPECT_EQ(log.deleted["assigned"], 1);
  EXPECT_EQ(log.live, 0);
}

// Ends a registration when the last copy of it goes, and notes whether that
// removed anything.
struct ender {
  ender(routekit::connection to_end, std::vector<bool>& removed)
      : link(std::move(to_end)), results(&removed) {}
  ender(const ender&) = delete;
  ender& operator=(const ender&) = delete;
  ~ender() { results->push_back(link.disconnect()); }
  routekit::connection link;
  std::vector<bool>* results;
};

// A destination that owns the registration of another destination of the
// same router: its clone's destructor ends that registration while the
// router releases its clones.
class owner_of_a_registration : public routekit::destination<int> {
 public:
  explicit owner_of_a_registration(std::shared_ptr<ender> owned) : owned_(std::move(owned)) {}
  bool distribute(const int& /*record*/) override { return false; }

 private:
  std::shared_ptr<ender> owned_;
};

// Two routers number their registrations alike, so a clone at the same
// address with the same serial in another router is another registration;
// and a router moved or move-assigned keeps counting where the router it
// took over stopped, so that a connection that followed it never names a
// later clone at a freed address.
TEST(ConnectionLifetime, AReusedAddressIsNeverTheSameRegistration) {
  routekit::router<int> a;
  routekit::router<int> b;
  auto* const in_a = a.add_destination(pinned{}, 1);
  const routekit::connection to_a = a.connection_for(in_a);
  EXPECT_TRUE(a.remove_destination(in_a));
  auto* const in_b = b.add_destination(pinned{}, 1);
  ASSERT_EQ(static_cast<void*>(in_b), static_cast<void*>(in_a));
  EXPECT_FALSE(to_a == b.connection_for(in_b));
  EXPECT_TRUE(b.remove_destination(in_b));

  for (const bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "move-assigned" : "moved");
    routekit::router<int> taken_over;
    auto* const first = taken_over.add_destination(pinned{}, 1);
    routekit::connection stale = taken_over.connection_for(first);
    EXPECT_TRUE(taken_over.remove_destination(first));
    // The connection follows its registrations here.
    std::optional<routekit::router<int>> r;
    if (assign) {
      r.emplace() = std::move(taken_over);
    } else {
      r.emplace(std::move(taken_over));
    }
    auto* const again = r->add_destination(pinned{}, 1);
    ASSERT_EQ(static_cast<void*>(again), static_cast<void*>(first));
    EXPECT_FALSE(stale.connected());
    EXPECT_FALSE(stale.disconnect());
    EXPECT_EQ(r->size(), 1U);
    EXPECT_TRUE(r->connection_for(again).connected());
  }
}

// A router's first connection makes the token that connections reach it
// through; the registrations made before it are named as exactly as the
// later ones, never by an empty connection, never by a later clone at the
// same address.
TEST(ConnectionLifetime, RegistrationsMadeBeforeTheFirstConnectionAreNamedExactly) {
  routekit::router<int> r;
  auto* const first = r.add_destination(pinned{}, 1);
  auto* const second = r.add_destination([](const int&) { return false; }, 1);
  const routekit::connection to_first = r.connection_for(first);
  EXPECT_TRUE(to_first.connected());
  EXPECT_TRUE(r.connection_for(second).connected());
  EXPECT_TRUE(r.remove_destination(first));
  auto* const again = r.add_destination(pinned{}, 1);
  ASSERT_EQ(static_cast<void*>(again), static_cast<void*>(first));
  EXPECT_FALSE(to_first.connected());
  EXPECT_FALSE(to_first == r.connection_for(again));
  EXPECT_TRUE(r.connection_for(again).connected());
}

// A connection to a registration that has ended names nothing, not even a
// later registration that has its clone's address and is blocked: testing
// it says so, and disconnecting it leaves that one registered and
// blocked. On a router and on a shared router, whose blocked ones a
// removal looks up apart from the others (the shared router deletes the
// first clone at the wait, and only then is its address free again).
template <class Router>
class StaleConnection : public ::testing::Test {};
using both_routers = ::testing::Types<routekit::router<int>, routekit::shared_router<int>>;
TYPED_TEST_SUITE(StaleConnection, both_routers);

TYPED_TEST(StaleConnection, NeverEndsALaterBlockedRegistrationAtTheSameAddress) {
  TypeParam r;
  r.add_destination([](const int&) { return false; }, 2);
  auto* const first = r.add_destination(pinned{}, 1);
  const routekit::connection stale = r.connection_for(first);
  ASSERT_TRUE(r.remove_destination(first));
  if constexpr (requires { r.wait_for_routings(); }) r.wait_for_routings();
  auto* const again = r.add_destination(pinned{}, 1);
  ASSERT_EQ(static_cast<void*>(again), static_cast<void*>(first));
  ASSERT_TRUE(r.block(again));
  EXPECT_FALSE(stale.connected());
  EXPECT_FALSE(routekit::connection(stale).disconnect());
  EXPECT_TRUE(r.blocked(again));
  EXPECT_TRUE(r.connection_for(again).connected());
  EXPECT_FALSE(stale == r.connection_for(again));
  EXPECT_TRUE(r.unblock(again));
  EXPECT_TRUE(r.remove_destination(again));
}

TEST(ConnectionLifetime, ARegistrationEndedByADestructorDoesNothing) {
  enum class end { destroy, clear, move_assign };
  for (const end how : {end::destroy, end::clear, end::move_assign}) {
    ledger log;
    std::vector<bool> removed;
    {
      routekit::router<int> r;
      for (int i = 0; i < 3; ++i) {
        auto* const owned = r.add_destination(probe<int>(log, "owned"), 1);
        r.add_destination(
            owner_of_a_registration(std::make_shared<ender>(r.connection_for(owned), removed)), 2);
      }
      r.add_destination(probe<int>(log, "bystander"), 0);
      if (how == end::clear) r.clear();
      if (how == end::move_assign) r = routekit::router<int>();
      EXPECT_EQ(r.size(), how == end::destroy ? 7U : 0U);
    }
    EXPECT_EQ(removed, std::vector<bool>(3, false));
    EXPECT_EQ(log.deleted["owned"], 3);
    EXPECT_EQ(log.deleted["bystander"], 1);
    EXPECT_EQ(log.live, 0);
  }
}

// clear() inside a routing, after an earlier change of the same routing has
// moved the router to a copy of its array: the live array is released there
// and then, and a registration one of its clones ends must find nothing.
TYPED_TEST(Connection, ClearingInsideARoutingEndsConnectionsBeforeReleasing) {
  ledger log;
  std::vector<bool> removed;
  {
    routekit::router<int, TypeParam> r;
    for (int i = 0; i < 4; ++i) r.add_destination(probe<int>(log, "filler"), 10);
    auto* const victim = r.add_destination(probe<int>(log, "victim"), 1);
    r.add_destination(probe<int>(log, "changer",
                                 [&](const int&) {
                                   r.add_destination(
                                       owner_of_a_registration(std::make_shared<ender>(
                                           r.connection_for(victim), removed)),
                                       0);
                                   r.clear();
                                   return true;
                                 }),
                      100);
    r.route(1);
    EXPECT_EQ(r.size(), 0U);
    EXPECT_EQ(removed, std::vector<bool>{false});
  }
  EXPECT_EQ(log.live, 0);
}

TEST(ConnectionLifetime, AMemberRegistrationNeedsNoCloneType) {
  struct window {
    routekit::scoped_registration<routekit::router<int>> on_key;
  };
  int taken = 0;
  routekit::router<int> r;
  {
    window w;
    w.on_key = {r, r.add_destination([&taken](const int&) { return ++taken > 0; }, 1)};
    static_assert(std::is_same_v<decltype(w.on_key.get()), routekit::destination<int>*>);
    r.route(1);
    EXPECT_EQ(r.size(), 1U);
  }
  EXPECT_EQ(r.size(), 0U);
  EXPECT_EQ(r.route(2), nullptr);
  EXPECT_EQ(taken, 1);
}

#ifndef NDEBUG
TEST(ConnectionLifetimeDeathTest, DestroyingARouterInsideItsOwnRoutingStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = std::make_unique<routekit::router<int>>();
        r->add_destination(
            [&r](const int&) {
              r.reset();
              return true;
            },
            1);
        r->route(1);
      },
      "^routekit: a router is being destroyed inside one of its own routings\n$");
}
#endif

}  // namespace
