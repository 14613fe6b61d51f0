// SPDX-License-Identifier: MIT
// shared_router on one thread: the same results as router, the rules for
// changes made inside a routing, batches, views and when clones go.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::pinned;
using routekit_test::probe;
using routekit_test::stored_heap;

template <class Order>
stored_heap stored(const routekit::shared_router<int, Order>& r) {
  stored_heap heap;
  for (const auto e : r.snapshot().handles()) {
    heap.emplace_back(e.priority, dynamic_cast<const probe<int>&>(*e.dest).name());
  }
  return heap;
}

template <class Order>
class SharedRouterOrders : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(SharedRouterOrders, orders);

// Every change, made on both routers alike, gives the same results, the
// same trying order and the same offers.
TYPED_TEST(SharedRouterOrders, ChangesGiveTheRouterResultsAndOrder) {
  ledger plain_log;
  ledger shared_log;
  routekit::router<int, TypeParam> plain;
  routekit::shared_router<int, TypeParam> shared;
  std::vector<const routekit::destination<int>*> plain_clones;
  std::vector<const routekit::destination<int>*> shared_clones;
  const std::uint32_t priorities[] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  for (std::uint32_t i = 0; i != 10; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    const auto takes = [i](const int& n) { return n == static_cast<int>(i); };
    plain_clones.push_back(
        plain.add_destination(probe<int>(plain_log, name, takes), priorities[i]));
    shared_clones.push_back(
        shared.add_destination(probe<int>(shared_log, name, takes), priorities[i]));
  }
  plain.set_default_destination(probe<int>(plain_log, "default"));
  shared.set_default_destination(probe<int>(shared_log, "default"));
  ASSERT_EQ(stored(shared), routekit_test::stored(plain));

  // (which clone, new priority, operation)
  const struct {
    std::size_t which;
    std::uint32_t priority;
    char op;
  } steps[] = {{0, 0, 'r'}, {3, 8, 'p'}, {9, 0, 'p'}, {0, 0, 'r'}, {5, 5, 'p'}, {7, 0, 'r'},
               {1, 7, 'p'}, {0, 0, 'd'}, {0, 0, 'd'}, {5, 5, 'p'}, {4, 0, 'b'}, {4, 0, 'b'},
               {2, 0, 'b'}, {4, 2, 'p'}, {3, 0, 'u'}, {4, 0, 'u'}, {2, 0, 'r'}, {2, 0, 'u'}};
  for (const auto& step : steps) {
    switch (step.op) {
      case 'r':
        EXPECT_EQ(shared.remove_destination(shared_clones[step.which]),
                  plain.remove_destination(plain_clones[step.which]));
        break;
      case 'p':
        EXPECT_EQ(shared.set_priority(shared_clones[step.which], step.priority),
                  plain.set_priority(plain_clones[step.which], step.priority));
        break;
      case 'b':
        EXPECT_EQ(shared.block(shared_clones[step.which]), plain.block(plain_clones[step.which]));
        EXPECT_EQ(shared.blocked(shared_clones[step.which]),
                  plain.blocked(plain_clones[step.which]));
        break;
      case 'u':
        EXPECT_EQ(shared.unblock(shared_clones[step.which]),
                  plain.unblock(plain_clones[step.which]));
        break;
      default:
        EXPECT_EQ(shared.remove_default_destination(), plain.remove_default_destination());
    }
    ASSERT_EQ(stored(shared), routekit_test::stored(plain));
    // Counted as the router counts: the default and blocked ones left out.
    EXPECT_EQ(shared.size(), plain.size());
    EXPECT_EQ(shared.empty(), plain.empty());
    for (int record = -1; record != 10; ++record) {
      EXPECT_EQ(shared.route(record) == nullptr, plain.route(record) == nullptr);
    }
    EXPECT_EQ(shared_log.offers, plain_log.offers);
  }
  EXPECT_FALSE(shared.remove_destination(nullptr));
  EXPECT_FALSE(shared.set_priority(nullptr, 1));
  shared.clear();
  EXPECT_TRUE(shared.empty());
  EXPECT_EQ(shared.size(), 0U);
  EXPECT_TRUE(shared.snapshot().empty());
  EXPECT_FALSE(shared.snapshot().default_handle());
  EXPECT_EQ(shared.route(1), nullptr);
  shared.wait_for_routings();
  EXPECT_EQ(shared_log.live, 0);
}

// A destination's changes, made while it is offered a record, follow the
// router's rules for that record; its clone outlives its own call.
TEST(SharedRouter, ChangesFromInsideFollowTheRoutersRules) {
  struct self_remover : routekit::destination<int> {
    routekit::shared_router<int, routekit::priority_order>* r;
    std::shared_ptr<int> calls_alive = std::make_shared<int>(0);
    explicit self_remover(routekit::shared_router<int, routekit::priority_order>& router)
        : r(&router) {}
    bool distribute(const int& /*record*/) override {
      ++*calls_alive;
      r->remove_destination(this);
      ++*calls_alive;  // its members are still there
      return false;
    }
  };
  ledger log;
  routekit::shared_router<int, routekit::priority_order> r;
  const self_remover remover(r);
  auto* const gone = r.add_destination(remover, 9);
  auto* const later = r.add_destination(probe<int>(log, "later"), 1);
  r.set_default_destination(probe<int>(log, "default"));
  auto* const dropper = r.add_destination(
      [&](const int& n) {
        if (n == 0) {
          r.remove_destination(later);
          r.add_destination(probe<int>(log, "added"), 0);
          r.set_default_destination(probe<int>(log, "new default"));
        }
        return false;
      },
      5);
  const int record = 0;
  EXPECT_EQ(r.route(record), nullptr);  // the replaced default is not offered it
  EXPECT_EQ(*remover.calls_alive, 2);
  EXPECT_TRUE(log.offers.empty());
  EXPECT_FALSE(r.snapshot().contains(gone));
  EXPECT_TRUE(r.snapshot().contains(dropper));

  const int next = 1;
  r.distribute(&next);
  EXPECT_EQ(log.offers, (std::vector<std::string>{"added", "new default"}));
  r.clear();
  r.wait_for_routings();
  EXPECT_EQ(log.live, 0);
}

// Removing inside a routing keeps the clone until no routing reaches it;
// the next change, or wait_for_routings, then deletes it.
TEST(SharedRouter, AClonePassesWhenNoRoutingReachesIt) {
  ledger log;
  routekit::shared_router<int> r;
  auto* const victim = r.add_destination(probe<int>(log, "victim"), 1);
  EXPECT_EQ(log.live, 1);
  int deleted_inside = -1;
  auto* const remover = r.add_destination(
      [&](const int& /*n*/) {
        r.remove_destination(victim);
        deleted_inside = log.deleted["victim"];
        return true;
      },
      2);
  const int record = 0;
  EXPECT_EQ(r.route(record), remover);
  EXPECT_EQ(deleted_inside, 0);
  EXPECT_EQ(log.deleted["victim"], 0);  // nothing has reclaimed since
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["victim"], 1);
  EXPECT_FALSE(r.remove_destination(victim));
  EXPECT_EQ(log.live, 0);
}

// With no routing under way, a removed clone is deleted by the change that
// next checks, and by no earlier one: the 64th since the last check (the
// removal counted, a wait being a check), or the first after which the
// states replaced since then hold more than 8n + 512 destinations, n being
// the size the change leaves (4n + 4,096 where that is fewer, from n = 896
// up). The removal replaces a state of n + 1 and each change after it one
// of n, so k changes replace nk + 1: each size below puts that exactly at
// its bound at one change, and past it at the next. Three removals in a
// row, each clone added after a check: by a wait before the first two, so
// that the removal is the first change counted; by the change that
// deleted the clone before the third, so that its addition counts too,
// and it goes one change sooner.
TEST(SharedRouter, ARemovedCloneIsDeletedByTheChangeThatChecks) {
  const struct {
    const char* bound;
    std::size_t size;  // n
    int deleted_by;    // the change, the removal being the first
  } cases[] = {
      {"64 changes", 1, 64},                 // 65 destinations: far below 8n + 512
      {"8n + 512 destinations", 73, 16},     // 73 * 15 + 1 = 1,096 = 8 * 73 + 512
      {"4n + 4,096 destinations", 1365, 8},  // 1,365 * 7 + 1 = 9,556 = 4 * 1,365 + 4,096
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    ledger log;
    routekit::shared_router<int> r;
    const routekit::destination<int>* changed = nullptr;
    std::uint32_t priority = 1;  // `changed`'s, which each change flips
    r.modify([&](auto& batch) {
      for (std::size_t i = 0; i != c.size; ++i) {
        changed = batch.add_destination([](const int& /*n*/) { return false; }, priority);
      }
    });
    for (int removal = 1; removal <= 3; ++removal) {
      SCOPED_TRACE(removal);
      auto* const victim = r.add_destination(probe<int>(log, "victim"), 2);
      if (removal != 3) r.wait_for_routings();
      int deleted_by = 0;
      for (int change = 1; change <= 80 && deleted_by == 0; ++change) {
        if (change == 1) {
          ASSERT_TRUE(r.remove_destination(victim));
        } else {
          priority = 3 - priority;
          ASSERT_TRUE(r.set_priority(changed, priority));
        }
        if (log.deleted["victim"] == removal) deleted_by = change;
      }
      EXPECT_EQ(deleted_by, removal != 3 ? c.deleted_by : c.deleted_by - 1);
    }
  }
}

// A routing that makes many changes lets the states they replace go, but
// not what it may still reach: the state it walks, a destination that
// another thread removed meanwhile (which nothing stopped in that state),
// and the destination whose call made the changes, which removed itself
// first. Checks run inside it, each freeing what they may, before it goes
// on.
TEST(SharedRouter, ARoutingThatChangesKeepsWhatItMayStillReach) {
  ledger log;
  routekit::shared_router<int, routekit::priority_order> r;
  const routekit::destination<int>* victim = nullptr;
  const routekit::destination<int>* self = nullptr;
  std::map<std::string, int> deleted_meanwhile;
  r.add_destination(
      [&, witness = probe<int>(log, "self")](const int& n) {
        if (n != 0) return false;
        // First a change, so that neither removal replaces the state walked
        // here.
        r.set_priority(victim, 2);
        r.remove_destination(self);
        std::thread([&] { r.remove_destination(victim); }).join();
        for (int i = 0; i != 600; ++i) {
          r.remove_destination(r.add_destination(probe<int>(log, "passing"), 5));
        }
        deleted_meanwhile = log.deleted;
        return witness.name().empty();
      },
      9);
  self = r.snapshot().handles()[0].dest;
  victim = r.add_destination(probe<int>(log, "victim"), 1);
  r.route(0);
  EXPECT_EQ(deleted_meanwhile["victim"], 0);
  EXPECT_EQ(deleted_meanwhile["self"], 0);
  // The passing ones, which no routing here walked, did not wait for it.
  EXPECT_GT(deleted_meanwhile["passing"], 0);
  EXPECT_EQ(log.offers, (std::vector<std::string>{"victim"}));  // allowed, and still alive
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["victim"], 1);
  EXPECT_EQ(log.live, 0);
}

// A routing nested in another, through any shared router, leaves the outer
// routing as it was: a removal made after the nested one returns still
// keeps the removed destination from the rest of the outer record.
TEST(SharedRouter, ANestedRoutingLeavesTheOuterOneAsItWas) {
  ledger log;
  routekit::shared_router<int> other;
  other.add_destination([](const int&) { return true; }, 1);
  routekit::shared_router<int, routekit::priority_order> r;
  const routekit::destination<int>* later = nullptr;
  r.add_destination(
      [&](const int& n) {
        other.route(n);
        r.remove_destination(later);
        return false;
      },
      2);
  later = r.add_destination(probe<int>(log, "later"), 1);
  const int record = 0;
  r.route(record);
  EXPECT_TRUE(log.offers.empty());
}

// A removal made inside a routing nested in another routing of the same
// router, each walking a state of its own (the outer one changed the
// router first), keeps the removed destination from the rest of both
// records; so it does in a router that was moved before it routed.
TEST(SharedRouter, ARemovalInsideNestedRoutingsOfOneRouterReachesBoth) {
  using router_type = routekit::shared_router<int, routekit::priority_order>;
  ledger log;
  router_type built;
  router_type* self = nullptr;
  const routekit::destination<int>* victim = nullptr;
  built.add_destination(
      [&](const int& n) {
        if (n == 0) {
          self->add_destination([](const int&) { return false; }, 1);
          self->route(1);
        }
        return false;
      },
      9);
  built.add_destination(
      [&](const int& n) {
        if (n == 1) self->remove_destination(victim);
        return false;
      },
      8);
  victim = built.add_destination(probe<int>(log, "victim"), 7);
  router_type r(std::move(built));
  self = &r;
  EXPECT_EQ(r.route(0), nullptr);
  EXPECT_TRUE(log.offers.empty());
  EXPECT_FALSE(r.snapshot().contains(victim));
}

// A view keeps its state, and only its own, alive and unchanged.
TEST(SharedRouter, AViewHoldsItsOwnStateOnly) {
  ledger log;
  routekit::shared_router<int> r;
  auto* const kept = r.add_destination(probe<int>(log, "kept"), 1);
  auto view = r.snapshot();
  EXPECT_TRUE(r.remove_destination(kept));
  EXPECT_EQ(log.deleted["kept"], 0);
  ASSERT_EQ(view.size(), 1U);
  EXPECT_EQ(view.handles()[0].dest, kept);
  EXPECT_EQ(view.find(kept)->priority, 1U);

  // States published after the view are freed as usual, but what they
  // removed waits for the view (it might show it).
  auto* const other = r.add_destination(probe<int>(log, "other"), 2);
  r.set_priority(other, 3);
  EXPECT_TRUE(r.remove_destination(other));
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["other"], 0);
  EXPECT_EQ(log.deleted["kept"], 0);

  auto moved = std::move(view);
  EXPECT_TRUE(moved.contains(kept));
  { const auto released = std::move(moved); }
  EXPECT_EQ(log.deleted["kept"], 0);
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["kept"], 1);
  EXPECT_EQ(log.deleted["other"], 1);
  EXPECT_EQ(log.live, 0);
}

TEST(SharedRouter, ABatchPublishesOnceOrNotAtAll) {
  ledger log;
  routekit::shared_router<int, routekit::priority_order> r;
  auto* const first = r.add_destination(probe<int>(log, "first"), 1);
  r.modify([&](auto& batch) {
    for (std::uint32_t i = 0; i != 5; ++i) batch.add_destination(probe<int>(log, "b"), i);
    EXPECT_TRUE(batch.remove_destination(first));
    EXPECT_FALSE(batch.contains(first));
    EXPECT_EQ(batch.size(), 5U);
    auto* const temporary = batch.add_destination(probe<int>(log, "temporary"), 9);
    EXPECT_TRUE(batch.set_priority(temporary, 0));
    EXPECT_TRUE(batch.remove_destination(temporary));
    batch.set_default_destination(probe<int>(log, "default"));
  });
  EXPECT_EQ(stored(r), (stored_heap{{4, "b"}, {3, "b"}, {2, "b"}, {1, "b"}, {0, "b"}}));
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["first"], 1);
  EXPECT_EQ(log.deleted["temporary"], 1);

  const stored_heap before = stored(r);
  EXPECT_THROW(r.modify([&](auto& batch) {
    batch.clear();
    batch.add_destination(probe<int>(log, "never"), 7);
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_EQ(stored(r), before);
  EXPECT_TRUE(r.snapshot().default_handle());
  EXPECT_EQ(log.deleted["never"], 1);
  EXPECT_EQ(log.live, 6);
}

// Clones are built before the router's lock is taken and deleted after it
// is released: a destination whose constructor and destructor read the
// router (which takes the lock) would otherwise deadlock.
TEST(SharedRouter, ClonesAreMadeAndDeletedOutsideTheLock) {
  struct reader : routekit::destination<int> {
    routekit::shared_router<int>* r;
    std::size_t* seen;
    reader(routekit::shared_router<int>& router, std::size_t& sizes) : r(&router), seen(&sizes) {}
    reader(reader&& other) noexcept : r(other.r), seen(other.seen) {
      *seen += r->snapshot().size();
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    reader& operator=(reader&&) = delete;
    ~reader() override { *seen += r->snapshot().size(); }
    bool distribute(const int& /*n*/) override { return false; }
  };
  std::size_t seen = 0;
  routekit::shared_router<int> r;
  auto* const first = r.add_destination(reader(r, seen), 1);
  r.set_default_destination(reader(r, seen));
  r.remove_destination(first);
  r.remove_default_destination();
  // The clones saw 0 and 1 destinations when made and 0 when deleted; the
  // two temporaries saw 1 each.
  EXPECT_EQ(seen, 3U);
}

// The last owner of a router, which its clone's destructor drops, or hands
// to the thread waiting on `hand_over` (which then drops it).
using owned_router = std::shared_ptr<routekit::shared_router<int>>;
struct last_owner : routekit::destination<int> {
  owned_router* owner;
  std::atomic<bool>* hand_over;  // null: drops the owner itself
  int* deleted;
  bool armed = false;
  last_owner(owned_router& o, std::atomic<bool>* h, int& d)
      : owner(&o), hand_over(h), deleted(&d) {}
  last_owner(const last_owner&) = default;
  last_owner& operator=(const last_owner&) = delete;
  ~last_owner() override {
    if (!armed) return;
    ++*deleted;
    if (hand_over == nullptr) {
      owner->reset();
    } else {
      hand_over->store(true, std::memory_order_release);  // the owner is the other thread's
    }
  }
  bool distribute(const int& /*n*/) override { return false; }
};

// Removes a last_owner from its router and lets a wait, or the next
// change's scan, delete it; `elsewhere`, another thread destroys the
// router meanwhile.
void end_router_from_destructor(bool elsewhere, bool waiting) {
  int deleted = 0;
  std::atomic<bool> handed{false};
  auto owner = std::make_shared<routekit::shared_router<int>>();
  routekit::shared_router<int>& r = *owner;
  auto* const doomed = static_cast<last_owner*>(
      r.add_destination(last_owner(owner, elsewhere ? &handed : nullptr, deleted), 1));
  r.add_destination([](const int& /*n*/) { return false; }, 2);
  doomed->armed = true;
  std::thread destroying;
  if (elsewhere) {
    destroying = std::thread([&] {
      while (!handed.load(std::memory_order_acquire)) std::this_thread::yield();
      owner.reset();
    });
  }
  EXPECT_TRUE(r.remove_destination(doomed));
  if (waiting) {
    r.wait_for_routings();
  } else {
    // Changes until one scans and frees the state that held it.
    for (int i = 0; deleted == 0 && i != 1000; ++i) {
      r.remove_destination(r.add_destination([](const int& /*n*/) { return false; }, 3));
    }
  }
  if (deleted == 0) handed.store(true, std::memory_order_release);  // lets the thread end
  if (destroying.joinable()) destroying.join();
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(deleted, 1);
}

// A destination's destructor may end its router: here it drops the last
// owner of the router, as an object owning both might, or hands that
// owner to another thread, which drops it at once. The change that
// deletes it must not touch the router afterwards: the storage of the
// state that held it is on its way back to the router meanwhile, and
// whichever lets go of that storage last, the change or the router being
// destroyed, frees it after all the other did with it (ThreadSanitizer
// watches the order, over rounds that meet in either order).
TEST(SharedRouter, ADestinationsDestructorMayDestroyItsRouter) {
  for (const bool elsewhere : {false, true}) {
    for (const bool waiting : {false, true}) {
      SCOPED_TRACE(waiting ? "deleted by wait_for_routings" : "deleted by the next change's scan");
      SCOPED_TRACE(elsewhere ? "destroyed on another thread" : "destroyed by the destructor");
      for (int round = 0; round != (elsewhere ? 10 : 1); ++round) {
        end_router_from_destructor(elsewhere, waiting);
      }
    }
  }
}

TEST(SharedRouterDeathTest, WaitingInsideARoutingStopsTheProgram) {
  routekit::shared_router<int> r;
  r.add_destination(
      [&r](const int& /*n*/) {
        r.wait_for_routings();
        return true;
      },
      1);
  const int record = 0;
  EXPECT_DEATH(r.route(record), "wait_for_routings\\(\\) called inside a routing");
}

// Inside modify's callable the router's lock is held: a change, a view or a
// wait of the same router would wait for itself, and stops the program in
// every build. Another router's are fine, and so is routing, which walks
// the state before the batch.
TEST(SharedRouterDeathTest, WaitingForItsOwnLockInsideModifyStopsTheProgram) {
  const std::string message = "changed, viewed or waited for inside its own modify";
  routekit::shared_router<int> r;
  EXPECT_DEATH(r.modify([&r](auto&) { r.add_destination([](const int&) { return true; }, 1); }),
               message);
  EXPECT_DEATH(r.modify([&r](auto&) { static_cast<void>(r.snapshot()); }), message);
  EXPECT_DEATH(r.modify([&r](auto&) { r.wait_for_routings(); }), message);
  EXPECT_DEATH(r.modify([&r](auto&) { r.modify([](auto&) {}); }), message);

  routekit::shared_router<int> other;
  int taken = 0;
  r.add_destination([&taken](const int&) { return ++taken > 0; }, 1);
  r.modify([&](auto& batch) {
    batch.clear();
    other.add_destination([](const int&) { return true; }, 1);
    other.wait_for_routings();
    EXPECT_NE(r.route(1), nullptr);  // the state before the batch
  });
  EXPECT_EQ(r.route(2), nullptr);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(other.snapshot().size(), 1U);
}

// Destroying or move-assigning a router inside its own routing would free
// what the routing walks. A router's routings are on record in every
// build, so every build catches it; a shared router's only in builds
// without NDEBUG, since keeping that record costs each routing.
TEST(SharedRouterDeathTest, MoveAssigningARouterInsideItsOwnRoutingStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        routekit::router<int> r;
        r.add_destination(
            [&r](const int&) {
              r = routekit::router<int>();
              return true;
            },
            1);
        r.route(1);
      },
      "^routekit: a router is being move-assigned inside one of its own routings\n$");
}

#ifndef NDEBUG
TEST(SharedRouterDeathTest, DestroyingOrMoveAssigningInsideItsOwnRoutingStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = std::make_unique<routekit::shared_router<int>>();
        r->add_destination(
            [&r](const int&) {
              r.reset();
              return true;
            },
            1);
        r->route(1);
      },
      "^routekit: a shared_router is being destroyed inside one of its own routings\n$");
  EXPECT_DEATH(
      {
        routekit::shared_router<int> r;
        routekit::shared_router<int> other;
        // Routed from inside another router's routing, so the chain is
        // walked past its innermost frame.
        r.add_destination(
            [&](const int&) {
              other.route(2);
              return true;
            },
            1);
        other.add_destination(
            [&](const int&) {
              r = routekit::shared_router<int>();
              return true;
            },
            1);
        r.route(1);
      },
      "^routekit: a shared_router is being move-assigned inside one of its own routings\n$");
}
#endif

// Caught in every build: a view counts in its state.
TEST(SharedRouterDeathTest, AViewOutlivingItsRouterStopsTheProgram) {
  EXPECT_DEATH(
      {
        auto r = std::make_unique<routekit::shared_router<int>>();
        r->add_destination([](const int&) { return true; }, 1);
        auto view = r->snapshot();
        r.reset();
      },
      "released while a state_view of it is held");
}

// A wait begun after the last change still waits for a routing under way
// on another thread, held in its destination; and returns once it ends.
TEST(SharedRouter, AWaitWaitsForARoutingHeldOnAnotherThread) {
  routekit::shared_router<int> r;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
  r.add_destination(
      [&](const int&) {
        inside = true;
        while (!release) std::this_thread::yield();
        left = true;
        return true;
      },
      1);
  std::thread routing([&r] { r.route(1); });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> waited{false};
  std::thread waiting([&] {
    r.wait_for_routings();
    EXPECT_TRUE(left) << "the wait returned while the routing was still in its destination";
    waited = true;
  });
  // Only lets the waiting thread start waiting: it must not return meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited);
  release = true;
  routing.join();
  waiting.join();
  EXPECT_TRUE(waited);
}

// A child forked while another thread of the parent is inside a routing
// has only the forking thread: that routing never ends there, and must not
// hold back the child's waits or frees. A child that hangs is ended by its
// alarm, and the parent sees it.
TEST(SharedRouter, AChildForkedDuringARoutingOnAnotherThreadWaitsAndFreesAlone) {
  routekit::shared_router<int> r;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  r.add_destination(
      [&](const int&) {
        inside = true;
        while (!release) std::this_thread::yield();
        return true;
      },
      1);
  std::thread routing([&r] { r.route(1); });
  while (!inside) std::this_thread::yield();
  // The child says how it went through a pipe: under valgrind its exit
  // status reports valgrind's findings about the copy of the parent's heap.
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(pipe(pipe_ends.data()), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    r.wait_for_routings();
    r.clear();  // frees the states the parent's routing held, here
    r.add_destination([](const int&) { return true; }, 2);
    r.wait_for_routings();
    const char said = r.route(2) != nullptr ? 'y' : 'n';
    static_cast<void>(write(pipe_ends[1], &said, 1));
    _exit(0);
  }
  close(pipe_ends[1]);
  release = true;
  routing.join();
  char said = 0;
  const auto got = read(pipe_ends[0], &said, 1);
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(got == 1 && said == 'y') << "the child hung or failed: status " << status;
}

// A view overwritten by move assignment lets go of its state, and a view
// released on another thread hands the state over complete: the thread
// that frees it afterwards, and empties and fills its arrays again for the
// next change, writes nothing the releasing thread still reads
// (ThreadSanitizer watches the order of the release).
TEST(SharedRouter, AViewLetsGoWhenOverwrittenOrReleasedOnAnotherThread) {
  ledger log;
  routekit::shared_router<int> r;
  auto* const first = r.add_destination(probe<int>(log, "first"), 1);
  auto held = r.snapshot();
  EXPECT_TRUE(r.remove_destination(first));
  auto* const second = r.add_destination(probe<int>(log, "second"), 2);
  auto newer = r.snapshot();
  EXPECT_TRUE(r.remove_destination(second));
  held = std::move(newer);  // the state with "first" is let go of here
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["first"], 1);
  EXPECT_EQ(log.deleted["second"], 0);

  // A view of a state whose replacement removed nothing: once free, its
  // storage is kept for the next change, which writes its arrays. Only
  // the view's release may order the other thread's reads of them before
  // that: the flag that says it happened is relaxed, and the thread is
  // joined after the change.
  auto* const third = r.add_destination(probe<int>(log, "third"), 3);
  held = r.snapshot();
  r.add_destination(probe<int>(log, "fourth"), 4);
  std::atomic<bool> released{false};
  bool seen = false;
  std::thread elsewhere([view = std::move(held), third, &released, &seen]() mutable {
    seen = view.size() == 1 && view.handles()[0].dest == third && view.contains(third);
    { const auto gone = std::move(view); }
    released.store(true, std::memory_order_relaxed);
  });
  while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
  // Frees the viewed state and empties it for reuse; then the next state
  // is built in its storage.
  r.wait_for_routings();
  EXPECT_TRUE(r.set_priority(third, 5));
  EXPECT_EQ(log.deleted["second"], 1);
  elsewhere.join();
  EXPECT_TRUE(seen);
  r.clear();
  r.wait_for_routings();
  EXPECT_EQ(log.live, 0);
}

// A router moved while it keeps retired states (a view holds one) hands
// them over: each is freed once, by the router that now holds it.
TEST(SharedRouter, AMoveHandsOverTheStatesItKeeps) {
  ledger log;
  std::optional<routekit::shared_router<int>> from;
  from.emplace();
  auto* const kept = from->add_destination(probe<int>(log, "kept"), 1);
  auto view = from->snapshot();
  EXPECT_TRUE(from->remove_destination(kept));
  from->add_destination(probe<int>(log, "current"), 2);
  routekit::shared_router<int> to(std::move(*from));
  routekit::shared_router<int> assigned;
  assigned.add_destination(probe<int>(log, "replaced"), 3);
  assigned = std::move(to);
  from.reset();
  EXPECT_EQ(log.deleted["kept"], 0);  // the view still holds it
  { const auto released = std::move(view); }
  assigned.wait_for_routings();
  EXPECT_EQ(log.deleted["kept"], 1);
  EXPECT_EQ(log.deleted["replaced"], 1);
  assigned.clear();
  assigned.wait_for_routings();
  EXPECT_EQ(log.live, 0);
  for (const auto& [name, times] : log.deleted) EXPECT_EQ(times, 1) << name;
}

// The default removed from inside a routing is not offered that record,
// on the removing thread, as with router.
TEST(SharedRouter, ADefaultRemovedInsideARoutingIsNotOfferedItsRecord) {
  ledger log;
  routekit::shared_router<int> r;
  r.set_default_destination(probe<int>(log, "default"));
  r.add_destination(
      [&r](const int& n) {
        if (n == 0) r.remove_default_destination();
        return false;
      },
      1);
  EXPECT_EQ(r.route(0), nullptr);
  EXPECT_TRUE(log.offers.empty());
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["default"], 1);
}

// The slots that announce routings, counted.
int slots() {
  int n = 0;
  for (auto* s = routekit::detail::epochs::slots.load(); s != nullptr; s = s->next) ++n;
  return n;
}

// Routes once through `r` as the thread ends.
struct routes_at_exit {
  routekit::shared_router<int>* r = nullptr;
  routes_at_exit() = default;
  routes_at_exit(const routes_at_exit&) = delete;
  routes_at_exit& operator=(const routes_at_exit&) = delete;
  ~routes_at_exit() {
    if (r != nullptr) r->route(1);
  }
};

// A thread that routes from a thread-local object's destructor, as it ends,
// gives its slot back whatever order its thread-local objects go in: here
// the object is built before the thread's first routing, so it is destroyed
// after what gives the slot back at thread exit.
TEST(SharedRouter, AThreadRoutingAsItEndsGivesItsSlotBack) {
  routekit::shared_router<int> r;
  std::atomic<int> offered{0};
  r.add_destination([&offered](const int&) { return ++offered > 0; }, 1);
  auto one_thread = [&r] {
    std::thread([&r] {
      thread_local routes_at_exit at_exit;
      at_exit.r = &r;
      r.route(0);
    }).join();
  };
  one_thread();
  const int before = slots();
  for (int i = 0; i != 500; ++i) one_thread();
  EXPECT_LE(slots(), before);
  EXPECT_EQ(offered.load(), 2 * 501);
}

// Routing inside another routing, of the same router or another one, on
// one thread: the inner routing rides on the outer one's announcement.
TEST(SharedRouter, NestedRoutingsAndMoves) {
  routekit::shared_router<int> inner;
  int inner_taken = 0;
  inner.add_destination([&](const int&) { return ++inner_taken > 0; }, 1);
  routekit::shared_router<int> outer;
  outer.add_destination(
      [&](const int& n) {
        inner.route(n);
        if (n > 0) outer.route(n - 1);
        return true;
      },
      1);
  const int record = 3;
  outer.route(record);
  EXPECT_EQ(inner_taken, 4);

  routekit::shared_router<int> moved(std::move(inner));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): left empty
  EXPECT_EQ(inner.route(record), nullptr);
  EXPECT_NE(moved.route(record), nullptr);
  inner = std::move(moved);
  EXPECT_NE(inner.route(record), nullptr);
  EXPECT_EQ(inner_taken, 6);
}

// A tracked destination's owner is kept alive for each call, on whichever
// thread routes, while another thread lets it go; once it has died, the
// destination is passed over, and the next change removes it.
TEST(SharedRouterLifetime, ATrackedDestinationFollowsItsOwnerAcrossThreads) {
  ledger log;
  routekit::shared_router<int> r;
  auto owner = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = owner;
  std::atomic<bool> in_call{false};
  std::atomic<bool> let_go{false};
  bool alive_in_call = false;
  int calls = 0;
  auto* const tracked = r.add_tracked_destination(
      owner,
      [&](const int& n) {
        ++calls;
        if (n == 1) {
          in_call = true;
          while (!let_go) std::this_thread::yield();
          alive_in_call = !watched.expired();
        }
        return true;
      },
      5);
  r.add_destination(probe<int>(log, "after", [](const int&) { return true; }), 1);
  std::thread routing([&] { EXPECT_EQ(r.route(1), tracked); });
  while (!in_call) std::this_thread::yield();
  owner.reset();
  let_go = true;
  routing.join();
  EXPECT_TRUE(alive_in_call);
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(tracked->expired());

  std::thread([&] { EXPECT_NE(r.route(2), tracked); }).join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.offers, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(r.snapshot().contains(tracked));
  r.set_priority(r.snapshot().handles()[1].dest, 2);  // any change reaps it
  EXPECT_FALSE(r.snapshot().contains(tracked));
  EXPECT_EQ(r.snapshot().size(), 1U);
}

// A tracked destination that a routing found dead counts as held by the
// change that removes it, on a shared router as on a router: removing it,
// or disconnecting it, answers true, once. A batch removes the dead ones
// at its first change, and one that changes nothing leaves them for the
// next.
TEST(SharedRouterLifetime, ADeadTrackedDestinationIsHeldUntilTheChangeThatRemovesIt) {
  const auto declines = [](const int&) { return false; };
  routekit::router<int> plain;
  routekit::shared_router<int> shared;
  auto owner = std::make_shared<int>(1);
  auto* const in_plain = plain.add_tracked_destination(owner, declines, 2);
  auto* const in_shared = shared.add_tracked_destination(owner, declines, 2);
  auto* const disconnected = shared.add_tracked_destination(owner, declines, 2);
  const routekit::connection link = shared.connection_for(disconnected);
  auto* const other = shared.add_destination(declines, 1);
  owner.reset();
  plain.route(0);
  shared.route(0);  // finds both dead

  EXPECT_TRUE(plain.remove_destination(in_plain));
  EXPECT_FALSE(plain.remove_destination(in_plain));

  shared.modify([](auto&) {});
  EXPECT_EQ(shared.snapshot().size(), 3U);
  shared.modify([&](auto& batch) {
    EXPECT_EQ(batch.size(), 3U);  // nothing changed yet
    EXPECT_TRUE(batch.remove_destination(in_shared));
    EXPECT_FALSE(batch.remove_destination(in_shared));
    EXPECT_EQ(batch.size(), 1U);
  });
  EXPECT_FALSE(link.connected());

  auto again = std::make_shared<int>(2);
  auto* const later = shared.add_tracked_destination(again, declines, 2);
  const routekit::connection to_later = shared.connection_for(later);
  again.reset();
  shared.route(0);
  shared.modify([&](auto& batch) {
    EXPECT_TRUE(batch.set_priority(other, 3));  // removes the dead one first
    EXPECT_FALSE(batch.remove_destination(later));
  });
  EXPECT_FALSE(to_later.connected());
  EXPECT_EQ(shared.snapshot().size(), 1U);

  auto last = std::make_shared<int>(3);
  auto* const through_link = shared.add_tracked_destination(last, declines, 2);
  routekit::connection to_last = shared.connection_for(through_link);
  last.reset();
  shared.route(0);
  EXPECT_TRUE(to_last.disconnect());
  EXPECT_FALSE(to_last.disconnect());

  // Disconnecting a registration that has ended is a change all the same:
  // it removes the dead ones, on both routers.
  const auto size_of = [](const auto& r) -> std::size_t {
    if constexpr (requires { r.snapshot(); }) {
      return r.snapshot().size();
    } else {
      return r.size();
    }
  };
  const auto stale_disconnect_reaps = [&](auto& r) {
    auto* const ended = r.add_destination(declines, 1);
    routekit::connection stale = r.connection_for(ended);
    EXPECT_TRUE(r.remove_destination(ended));
    auto dies = std::make_shared<int>(4);
    r.add_tracked_destination(dies, declines, 2);
    const std::size_t before = size_of(r);
    dies.reset();
    r.route(0);
    EXPECT_FALSE(stale.disconnect());
    EXPECT_EQ(size_of(r), before - 1);
  };
  stale_disconnect_reaps(plain);
  stale_disconnect_reaps(shared);
}

// size() reads the current state as a routing does: inside modify's
// callable it answers for the state before the batch, with no wait for
// the lock that call holds; the batch's own size is the editor's.
TEST(SharedRouter, SizeInsideABatchIsTheStateBeforeIt) {
  routekit::shared_router<int> r;
  r.set_default_destination([](const int&) {});
  EXPECT_TRUE(r.empty());
  r.add_destination([](const int&) { return false; }, 1);
  r.modify([&](auto& batch) {
    batch.add_destination([](const int&) { return false; }, 2);
    batch.add_destination([](const int&) { return false; }, 3);
    EXPECT_EQ(r.size(), 1U);
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(batch.size(), 3U);
  });
  EXPECT_EQ(r.size(), 3U);
}

// While another thread changes the router by batches of five, size()
// gives only sizes the router had, never a batch half made, and reads
// nothing a change frees meanwhile (the sanitizers' builds watch that).
TEST(SharedRouterLifetime, SizeIsAlwaysOneTheRouterHad) {
  routekit::shared_router<int> r;
  std::atomic<bool> done{false};
  std::thread changing([&] {
    for (int round = 0; round != 400; ++round) {
      r.modify([](auto& batch) {
        for (std::uint32_t i = 0; i != 5; ++i) {
          batch.add_destination([](const int&) { return false; }, i);
        }
      });
      r.clear();
    }
    done = true;
  });
  std::size_t odd_size = 0;
  while (!done) {
    const std::size_t size = r.size();
    if (size != 0 && size != 5) odd_size = size;
  }
  changing.join();
  EXPECT_EQ(odd_size, 0U);
  EXPECT_TRUE(r.empty());
}

// A connection to a shared router is copied, tested and used on any
// thread; it never names a later clone at the same address, blocked ones
// count as connected, and it may outlive its router.
TEST(SharedRouterLifetime, ConnectionsWorkFromAnyThreadAndStayTrue) {
  routekit::shared_router<int> r;
  auto* const first = r.add_destination(pinned{}, 1);
  const routekit::connection c = r.connection_for(first);
  EXPECT_TRUE(c.connected());
  std::thread([copy = c]() mutable {
    EXPECT_TRUE(copy.connected());
    EXPECT_TRUE(copy.disconnect());
  }).join();
  EXPECT_FALSE(c.connected());
  r.wait_for_routings();  // deletes the first clone
  auto* const second = r.add_destination(pinned{}, 1);
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_FALSE(c.connected());
  EXPECT_FALSE(routekit::connection(c).disconnect());
  EXPECT_TRUE(r.snapshot().contains(second));
  EXPECT_FALSE(c == r.connection_for(second));
  EXPECT_EQ(r.connection_for(nullptr), routekit::connection{});

  EXPECT_TRUE(r.block(second));
  routekit::connection to_blocked = r.connection_for(second);
  EXPECT_TRUE(to_blocked.connected());
  routekit::shared_router<int> moved(std::move(r));  // the connection follows
  EXPECT_TRUE(to_blocked.connected());
  EXPECT_TRUE(to_blocked.disconnect());
  EXPECT_FALSE(moved.blocked(second));
  moved.wait_for_routings();

  routekit::connection outliving;
  {
    routekit::shared_router<int> gone;
    outliving = gone.connection_for(gone.add_destination(pinned{}, 1));
  }
  EXPECT_FALSE(outliving.connected());
  EXPECT_FALSE(outliving.disconnect());
}

// connected() may be asked on one thread while another changes the
// router: it reads the current state's registrations under the writers'
// lock, never a state that a change is building, nor one it frees and
// builds again. The threads share nothing else that orders them (the
// flags are relaxed), so ThreadSanitizer sees any read made without the
// lock. Bounded by the changes.
TEST(SharedRouterLifetime, ConnectedAnswersWhileAnotherThreadChanges) {
  routekit::shared_router<int> r;
  const auto declines = [](const int& /*n*/) { return false; };
  const routekit::connection kept = r.connection_for(r.add_destination(declines, 1));
  auto* const muted = r.add_destination(declines, 1);
  const routekit::connection blocked = r.connection_for(muted);
  ASSERT_TRUE(r.block(muted));  // found among the blocked ones
  std::atomic<bool> changing{true};
  std::atomic<int> asked{0};
  int wrong = 0;
  std::thread asking([&] {
    while (changing.load(std::memory_order_relaxed)) {
      wrong += kept.connected() && blocked.connected() ? 0 : 1;
      asked.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (asked.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  for (int i = 0; i != 3000; ++i) {
    r.remove_destination(r.add_destination(declines, static_cast<std::uint32_t>(i % 3)));
  }
  changing.store(false, std::memory_order_relaxed);
  asking.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(asked.load(), 0);
}

// A blocked destination is offered nothing from the routings that begin
// after block() returns, also on another thread, nor, inside a routing, the
// rest of that record; it stays registered, and unblock() puts it back.
TEST(SharedRouterLifetime, BlockingMutesWithoutRemoving) {
  ledger log;
  routekit::shared_router<int, routekit::priority_order> r;
  auto* const muted = r.add_destination(probe<int>(log, "muted"), 1);
  r.add_destination(
      [&](const int& n) {
        if (n == 1) r.block(muted);
        return false;
      },
      2);
  r.route(1);  // blocked inside the routing, before its turn
  EXPECT_TRUE(log.offers.empty());
  EXPECT_TRUE(r.blocked(muted));
  EXPECT_FALSE(r.block(muted));
  std::thread([&] { r.route(2); }).join();
  EXPECT_TRUE(log.offers.empty());
  EXPECT_EQ(r.snapshot().size(), 1U);
  EXPECT_TRUE(r.unblock(muted));
  EXPECT_FALSE(r.unblock(muted));
  r.route(2);
  EXPECT_EQ(log.offers, (std::vector<std::string>{"muted"}));
  EXPECT_TRUE(r.block(muted));
  r.clear();  // the blocked one goes too
  r.wait_for_routings();
  EXPECT_EQ(log.live, 0);
}

// A scoped registration of a shared router, as a member: it ends its
// registration when destroyed or reset, on any thread, follows a moved
// router, and does nothing once the router is gone.
TEST(SharedRouterLifetime, ScopedRegistrationsEndOnAnyThread) {
  using shared = routekit::shared_router<int>;
  struct window {
    routekit::scoped_registration<shared> on_key;
  };
  ledger log;
  shared r;
  window w;
  w.on_key = {r, r.add_destination(probe<int>(log, "key"), 1)};
  EXPECT_NE(w.on_key.get(), nullptr);
  routekit::scoped_registration other(r, r.add_destination(probe<int>(log, "other"), 2));
  std::thread([moved = std::move(w.on_key)]() mutable { moved.reset(); }).join();
  EXPECT_EQ(r.snapshot().size(), 1U);
  shared taken(std::move(r));
  std::thread([&] { other = {}; }).join();
  EXPECT_EQ(taken.snapshot().size(), 0U);
  taken.wait_for_routings();
  EXPECT_EQ(log.live, 0);

  routekit::scoped_registration<shared> outliving;
  {
    shared gone;
    outliving = {gone, gone.add_destination(probe<int>(log, "gone"), 1)};
    EXPECT_EQ(routekit::scoped_registration<shared>(gone, nullptr).get(), nullptr);
  }
  outliving.reset();  // finds no router: nothing
  EXPECT_EQ(log.live, 0);
}

// A tracked destination removed while a routing on another thread still
// walks it, which then finds its owner dead and marks it: deleting it, by
// a wait or by the changes that follow, leaves no mark behind for a later
// change to read.
TEST(SharedRouterLifetime, AMarkLeftByARoutingOutlivesNoDestination) {
  for (const bool by_wait : {true, false}) {
    routekit::shared_router<int> r;
    auto owner = std::make_shared<int>(1);
    std::atomic<bool> holding{false};
    std::atomic<bool> go_on{false};
    r.add_destination(
        [&](const int&) {
          holding = true;
          while (!go_on) std::this_thread::yield();
          return false;
        },
        9);
    auto* const tracked = r.add_tracked_destination(
        owner, [](const int&) { return true; }, 1);
    std::thread routing([&] { EXPECT_EQ(r.route(0), nullptr); });
    while (!holding) std::this_thread::yield();
    EXPECT_TRUE(r.remove_destination(tracked));
    owner.reset();
    go_on = true;  // the routing goes on to the tracked destination, and marks it
    routing.join();
    if (by_wait) r.wait_for_routings();  // deletes it; else a scan below does
    for (std::uint32_t p = 0; p != 300; ++p) {
      r.remove_destination(r.add_destination([](const int&) { return false; }, p));
    }
    EXPECT_EQ(r.snapshot().size(), 1U);
  }
}

}  // namespace
