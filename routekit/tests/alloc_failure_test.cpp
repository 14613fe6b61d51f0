// SPDX-License-Identifier: MIT
// Makes the k-th allocation fail, for k = 1, 2, 3, ... until an operation
// succeeds, and checks after every failure that the router is exactly as it
// was and that nothing leaked. This binary replaces the global allocation
// functions (failing_allocator.cpp), so it is kept apart from the other tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_block.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "failing_allocator.hpp"
#include "probe.hpp"

namespace {

using routekit_test::allocations_made;
using routekit_test::bytes_allocated;
using routekit_test::failure_armed;
using routekit_test::ledger;
using routekit_test::probe;
using router = routekit::router<int>;

// Everything about a handle that a failed operation must leave alone.
struct handle_state {
  const void* dest;
  const std::size_t* count;
  std::size_t shares;
  std::uint32_t priority;
  bool operator==(const handle_state&) const = default;
};

struct router_state {
  std::vector<handle_state> destinations;
  const void* default_handle;
  handle_state default_destination;
  bool each_found_where_it_is = true;
  bool operator==(const router_state&) const = default;
};

handle_state state_of(const router::destination_handle& h) {
  return {h.dest, h.count, *h.count, h.priority};
}

router_state state_of(const router& r) {
  router_state s{{}, r.default_handle(), {}};
  for (const auto& h : r.handles()) {
    s.destinations.push_back(state_of(h));
    s.each_found_where_it_is = s.each_found_where_it_is && r.find(h.dest) == &h;
  }
  if (r.default_handle() != nullptr) {
    s.default_destination = state_of(*r.default_handle());
  }
  return s;
}

// The order in which one record is offered around.
std::vector<std::string> offers(router& r, ledger& log) {
  log.offers.clear();
  const int record = 0;
  r.distribute(&record);
  return log.offers;
}

struct sweep_case {
  const char* name;
  std::vector<std::uint32_t> priorities;  // registered before the operation
  bool with_default;
  // What an addition, and what installing a default, allocate here beyond
  // the operation's own allocations: the first handle makes the array's
  // room; a full array grows; past 64 registrations the router makes its
  // registry's block and the index from clone to handle.
  long extra_to_add;
  long extra_for_default;
};

std::vector<std::uint32_t> priorities_up_to(std::uint32_t n) {
  std::vector<std::uint32_t> made;
  for (std::uint32_t i = 0; i < n; ++i) made.push_back((i * 7) % 5);
  return made;
}

const sweep_case cases[] = {
    {"empty", {}, false, 1, 0},
    {"empty with default", {}, true, 1, 0},
    {"small", {1, 3, 2}, false, 0, 0},
    {"small with default", {1, 3, 2}, true, 0, 0},
    {"full", priorities_up_to(16), false, 1, 0},
    {"full with default", priorities_up_to(16), true, 1, 0},
    {"at the index's threshold", priorities_up_to(64), false, 3, 0},
    {"eight, room for eight more", priorities_up_to(8), false, 0, 0},
};

void build(router& r, ledger& log, const sweep_case& c) {
  std::uint32_t n = 0;
  for (const std::uint32_t priority : c.priorities) {
    r.add_destination(probe<int>(log, "existing " + std::to_string(n++)), priority);
  }
  if (c.with_default) {
    r.set_default_destination(probe<int>(log, "old default"));
    // Its deletion, when a new default replaces it, then records itself
    // without allocating while a failure is still armed.
    log.deleted.try_emplace("old default");
  }
}

// The ways into a router, each with the allocations it makes beyond a
// growth of the array: the clone, a copy of the prototype's name (unless it
// is moved in), the counter, and for a default the handle itself.
enum class way_in { lvalue, rvalue, callable_lvalue, callable_rvalue };

struct operation {
  const char* name;
  bool as_default;
  way_in way;
  long allocations;
};

const operation operations[] = {
    {"add_destination, lvalue", false, way_in::lvalue, 3},
    {"add_destination, rvalue", false, way_in::rvalue, 2},
    {"add_destination, callable lvalue", false, way_in::callable_lvalue, 3},
    {"add_destination, callable rvalue", false, way_in::callable_rvalue, 2},
    {"set_default_destination, lvalue", true, way_in::lvalue, 4},
    {"set_default_destination, rvalue", true, way_in::rvalue, 3},
    {"set_default_destination, callable lvalue", true, way_in::callable_lvalue, 4},
    {"set_default_destination, callable rvalue", true, way_in::callable_rvalue, 3},
};

// Registers `object` with `r` as `op` says.
template <class Object>
void register_with(router& r, const operation& op, Object&& object) {
  if (op.as_default) {
    r.set_default_destination(std::forward<Object>(object));
  } else {
    r.add_destination(std::forward<Object>(object), 5);
  }
}

const std::string callable_probe = "the probe held by a callable, with a long name";

// Runs the operation on a freshly built router with the k-th allocation
// failing, for every k until it succeeds; returns how many failures were
// injected.
long sweep(const sweep_case& c, const operation& op) {
  for (long k = 1; k < 100; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    ledger log;
    bool failed = false;
    {
      router r;
      build(r, log, c);
      // A name long enough that copying it allocates, so that the clone's
      // own copy constructor fails too.
      probe<int> prototype(log, "a destination with a long name");
      // A callable holding a probe of its own, counted in the same ledger.
      const probe<int> held_prototype(log, callable_probe);
      auto callable = [held = held_prototype](const int& n) mutable { return held.distribute(n); };
      const router_state before = state_of(r);
      const int live_before = log.live;
      const std::vector<std::string> offered_before = offers(r, log);

      try {
        const failure_armed armed(k);
        switch (op.way) {
          case way_in::lvalue:
            register_with(r, op, prototype);
            break;
          case way_in::rvalue:
            register_with(r, op, std::move(prototype));
            break;
          case way_in::callable_lvalue:
            register_with(r, op, callable);
            break;
          case way_in::callable_rvalue:
            register_with(r, op, std::move(callable));
            break;
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      if (failed) {
        EXPECT_EQ(state_of(r), before);
        EXPECT_EQ(log.live, live_before);
        EXPECT_EQ(offers(r, log), offered_before);
      } else {
        const bool replaced = op.as_default && c.with_default;
        EXPECT_EQ(log.live, live_before + (replaced ? 0 : 1));
      }
    }
    EXPECT_EQ(log.live, 0);
    // The callable and its clone each hold a copy of the callable's probe;
    // every other name has one copy, which must be deleted exactly once.
    for (const auto& [name, times] : log.deleted) {
      if (name != callable_probe) {
        EXPECT_EQ(times, 1) << name;
      }
    }
    if (!failed) return k - 1;
  }
  ADD_FAILURE() << "still failing after 99 injected failures";
  return -1;
}

TEST(AllocationFailure, EveryWayInKeepsTheRouterAsItWas) {
  for (const operation& op : operations) {
    for (const sweep_case& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ", " + c.name);
      const long failures = sweep(c, op);
      EXPECT_EQ(failures, op.allocations + (op.as_default ? c.extra_for_default : c.extra_to_add));
      std::cout << op.name << ", " << c.name << ": " << failures << " injected failures\n";
    }
  }
}

// The changes a destination can make to its own router while the router
// offers it a record, each with the allocations it makes there: the
// routing walks the array, so a change to it first copies the array (the
// record of what the routing keeps, its slots for removed entries, and the
// copy itself), and a default taken out is kept for the routing's end.
enum class change {
  add,
  add_callable,
  set_default,
  remove_other,
  remove_self,
  remove_default,
  set_priority,
  clear,
  block_other,
  unblock
};

struct change_in_routing {
  const char* name;
  change what;
  long allocations;
};

const change_in_routing changes_in_routing[] = {
    {"add_destination", change::add, 5},
    {"add_destination, callable", change::add_callable, 5},
    {"set_default_destination", change::set_default, 4},
    {"remove_destination, another", change::remove_other, 3},
    {"remove_destination, itself", change::remove_self, 3},
    {"remove_default_destination", change::remove_default, 1},
    {"set_priority", change::set_priority, 3},
    {"clear", change::clear, 2},
    // The blocked list grows, then the array is copied.
    {"block", change::block_other, 4},
    {"unblock", change::unblock, 3},
};

// Has the k-th allocation of `c.what`, made from inside a destination while
// the router routes a record, fail, for every k until it succeeds. After a
// failure the router must be as it was, the routing must go on as it would
// have, and nothing may leak. Returns how many failures were injected.
long sweep_in_routing(const change_in_routing& c) {
  for (long k = 1; k < 100; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    ledger log;
    bool failed = false;
    {
      router r;
      const auto* const other = r.add_destination(probe<int>(log, "a"), 3);
      r.add_destination(probe<int>(log, "b"), 2);
      r.set_default_destination(probe<int>(log, "old default"));
      log.deleted.try_emplace("old default");
      // Blocked: it leaves the array as it was.
      const auto* const parked = r.add_destination(probe<int>(log, "parked"), 1);
      r.block(parked);
      log.deleted.try_emplace("parked");
      const routekit::destination<int>* self = nullptr;
      router_state before{};
      self = r.add_destination(
          [&](const int&) {
            before = state_of(r);
            try {
              const failure_armed armed(k);
              switch (c.what) {
                case change::add:
                  r.add_destination(probe<int>(log, "added"), 1);
                  break;
                case change::add_callable:
                  r.add_destination([](const int&) { return false; }, 1);
                  break;
                case change::set_default:
                  r.set_default_destination(probe<int>(log, "new default"));
                  break;
                case change::remove_other:
                  r.remove_destination(other);
                  break;
                case change::remove_self:
                  r.remove_destination(self);
                  break;
                case change::remove_default:
                  r.remove_default_destination();
                  break;
                case change::set_priority:
                  r.set_priority(other, 0);
                  break;
                case change::clear:
                  r.clear();
                  break;
                case change::block_other:
                  r.block(other);
                  break;
                case change::unblock:
                  r.unblock(parked);
                  break;
              }
            } catch (const std::bad_alloc&) {
              failed = true;
              EXPECT_EQ(state_of(r), before);
              EXPECT_FALSE(r.blocked(other));
              EXPECT_TRUE(r.blocked(parked));
            }
            return false;
          },
          9);
      const int live_before = log.live;
      log.offers.clear();
      const int record = 0;
      r.distribute(&record);
      if (failed) {
        // The routing went on as if nothing had been tried.
        EXPECT_EQ(log.offers, (std::vector<std::string>{"b", "a", "old default"}));
        EXPECT_EQ(state_of(r), before);
        EXPECT_EQ(log.live, live_before);
      }
    }
    EXPECT_EQ(log.live, 0);
    for (const auto& [name, times] : log.deleted) EXPECT_EQ(times, 1) << name;
    if (!failed) return k - 1;
  }
  ADD_FAILURE() << "still failing after 99 injected failures";
  return -1;
}

TEST(AllocationFailure, ChangesFromInsideARoutingKeepRouterAndRoutingAsTheyWere) {
  for (const change_in_routing& c : changes_in_routing) {
    SCOPED_TRACE(c.name);
    const long failures = sweep_in_routing(c);
    EXPECT_EQ(failures, c.allocations);
    std::cout << c.name << ", inside a routing: " << failures << " injected failures\n";
  }
}

TEST(AllocationFailure, AResetThatFailsInsideARoutingKeepsTheRegistrationForARetry) {
  ledger log;
  router r;
  routekit::scoped_registration reg(r, r.add_destination(probe<int>(log, "registered"), 1));
  const auto* const clone = reg.get();
  bool threw = false;
  r.add_destination(
      [&](const int&) {
        try {
          const failure_armed armed(1);  // the record of what the routing keeps
          reg.reset();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(reg.get(), clone);
        EXPECT_TRUE(r.contains(clone));
        EXPECT_EQ(*r.find(clone)->count, 2U);  // the router's share and the registration's
        reg.reset();
        EXPECT_EQ(reg.get(), nullptr);
        EXPECT_FALSE(r.contains(clone));
        return false;
      },
      2);
  const int record = 0;
  r.distribute(&record);
  EXPECT_EQ(log.deleted["registered"], 1);
}

// The same for a shared router's registration, whose end waits: a removal
// inside a routing that cannot get memory throws before any wait, and
// leaves the registration for a retry, which ends it.
TEST(AllocationFailure, ASharedResetThatFailsInsideARoutingKeepsTheRegistration) {
  ledger log;
  routekit::shared_router<int> r;
  routekit::scoped_registration reg(r, r.add_destination(probe<int>(log, "registered"), 1));
  const auto* const clone = reg.get();
  long failures = 0;
  r.add_destination(
      [&](const int&) {
        for (long k = 1; reg.get() != nullptr; ++k) {
          try {
            const failure_armed armed(k);
            reg.reset();
          } catch (const std::bad_alloc&) {
            ++failures;
            EXPECT_EQ(reg.get(), clone);
            EXPECT_TRUE(r.connection_for(clone).connected());
          }
        }
        EXPECT_FALSE(r.connection_for(clone).connected());
        return false;
      },
      2);
  EXPECT_EQ(r.route(0), nullptr);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(log.offers, std::vector<std::string>{});
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["registered"], 1);
}

TEST(AllocationFailure, RemovalNewPrioritiesAndClearingAllocateNothingOutsideARouting) {
  ledger log;
  router r;
  const sweep_case& full = cases[5];  // full, with a default
  build(r, log, full);
  const auto* const removed = r.add_destination(probe<int>(log, "removed"), 2);
  const auto* const moved = r.add_destination(probe<int>(log, "moved"), 1);
  auto owner = std::make_shared<int>(0);
  r.add_tracked_destination(owner, probe<int>(log, "expired"), 3);
  owner.reset();
  // So that recording the deletions allocates nothing.
  log.deleted.try_emplace("removed");
  log.deleted.try_emplace("moved");
  log.deleted.try_emplace("expired");
  for (std::size_t n = 0; n != full.priorities.size(); ++n) {
    log.deleted.try_emplace("existing " + std::to_string(n));
  }
  const long made = allocations_made();
  {
    // Any allocation now would fail.
    const failure_armed armed(1);
    EXPECT_TRUE(r.remove_destination(removed));
    EXPECT_TRUE(r.remove_default_destination());
    EXPECT_FALSE(r.remove_destination(removed));
    EXPECT_TRUE(r.set_priority(moved, 7));
    EXPECT_EQ(r.remove_expired(), 1U);
    EXPECT_EQ(r.remove_expired(), 0U);
    r.clear();
  }
  EXPECT_EQ(allocations_made(), made);
  EXPECT_EQ(log.deleted["expired"], 1);
  EXPECT_EQ(log.deleted["removed"], 1);
  EXPECT_EQ(log.live, 0);
}

// A router's first connection (or scoped registration) makes the token
// they reach it through, in the registry's block, which it may make first.
// If either allocation fails, nothing changes and nothing is held; the next
// one makes them, and names the registration made before it.
TEST(AllocationFailure, AFirstConnectionThatCannotMakeTheTokenChangesNothing) {
  for (const long k : {1L, 2L}) {
    for (const bool scoped : {false, true}) {
      SCOPED_TRACE(std::string(scoped ? "scoped registration" : "connection") + ", allocation " +
                   std::to_string(k) + " failing");
      ledger log;
      router r;
      auto* const clone = r.add_destination(probe<int>(log, "connected"), 1);
      log.deleted.try_emplace("connected");
      {
        const failure_armed armed(k);
        if (scoped) {
          EXPECT_THROW(routekit::scoped_registration(r, clone), std::bad_alloc);
        } else {
          EXPECT_THROW(static_cast<void>(r.connection_for(clone)), std::bad_alloc);
        }
      }
      EXPECT_EQ(*r.find(clone)->count, 1U);
      const routekit::connection made = r.connection_for(clone);
      EXPECT_TRUE(made.connected());
      {
        const failure_armed armed(1);
        const routekit::scoped_registration held(r, clone);
        EXPECT_EQ(held.get(), clone);
        EXPECT_EQ(r.connection_for(clone), made);
      }
      EXPECT_FALSE(made.connected());
      EXPECT_EQ(log.deleted["connected"], 1);
    }
  }
}

// A scoped block whose block cannot get memory (a router's first token, the
// blocked list's room, a shared router's copy of its state) blocks nothing
// and holds nothing; one whose unblock() cannot get it keeps its block, for
// a retry. Swept over k until each succeeds, on both routers.
TEST(AllocationFailure, AScopedBlockThatCannotAllocateChangesNothing) {
  const auto sweep = [](auto& r) {
    using blocker = routekit::scoped_block<std::remove_reference_t<decltype(r)>>;
    auto* const target = r.add_destination([](const int&) { return false; }, 1);
    r.add_destination([](const int&) { return false; }, 2);
    std::optional<blocker> quiet;
    long k = 1;
    for (;; ++k) {
      ASSERT_LT(k, 100);
      try {
        const failure_armed armed(k);
        quiet.emplace(r, target);
      } catch (const std::bad_alloc&) {
        EXPECT_FALSE(r.blocked(target));
        EXPECT_EQ(r.size(), 2U);
        continue;
      }
      break;
    }
    EXPECT_GT(k, 1);
    ASSERT_TRUE(quiet->blocking());
    EXPECT_TRUE(r.blocked(target));
    for (k = 1;; ++k) {
      ASSERT_LT(k, 100);
      try {
        const failure_armed armed(k);
        quiet->unblock();
      } catch (const std::bad_alloc&) {
        EXPECT_TRUE(quiet->blocking());
        EXPECT_TRUE(r.blocked(target));
        continue;
      }
      break;
    }
    EXPECT_FALSE(quiet->blocking());
    EXPECT_FALSE(r.blocked(target));
    EXPECT_EQ(r.size(), 2U);
  };
  router plain;
  sweep(plain);
  routekit::shared_router<int> shared_one;
  sweep(shared_one);
}

// A shared router's changes, each with the k-th allocation failing for every
// k until it succeeds: a failed change publishes nothing and leaks nothing.
using shared = routekit::shared_router<int>;

// The name of a probe's clone, tracked or not.
const std::string& name_of(const routekit::destination<int>* clone) {
  if (const auto* tracked =
          dynamic_cast<const routekit::tracked_destination<int, probe<int>>*>(clone)) {
    return tracked->get().name();
  }
  return dynamic_cast<const probe<int>&>(*clone).name();
}

std::vector<std::pair<std::string, std::uint32_t>> entries_of(const shared& r) {
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  const auto view = r.snapshot();
  for (const auto e : view.handles()) seen.emplace_back(name_of(e.dest), e.priority);
  if (const auto fallback = view.default_handle()) {
    seen.emplace_back(dynamic_cast<const probe<int>&>(*fallback->dest).name(), 0);
  }
  return seen;
}

using shared_change = void (*)(shared&, ledger&, const routekit::destination<int>*);

// Makes `change` on a shared router of four destinations and a default
// (`warm`: one that has freed states and keeps their storage) with its k-th
// allocation failing, and says whether it failed. A failure must leave the
// router as it was; either way every clone goes once, when the router does.
// With `expired`, the router holds three tracked destinations besides, two
// of them dead when the change is made: one that a routing found dead (and
// marked) before, and a blocked one that no routing met.
bool shared_change_fails(shared_change change, bool warm, long k, bool expired = false) {
  ledger log;
  bool failed = false;
  {
    shared r;
    const routekit::destination<int>* some = nullptr;
    for (std::uint32_t i = 0; i != 4; ++i) {
      some = r.add_destination(probe<int>(log, "existing " + std::to_string(i)), i);
    }
    r.set_default_destination(probe<int>(log, "old default"));
    auto met = std::make_shared<int>(1);
    auto unmet = std::make_shared<int>(2);
    const auto alive = std::make_shared<int>(3);
    if (expired) {
      r.add_tracked_destination(met, probe<int>(log, "met dead"), 2);
      r.block(r.add_tracked_destination(unmet, probe<int>(log, "unmet dead"), 1));
      r.add_tracked_destination(alive, probe<int>(log, "alive"), 0);
      met.reset();  // found by the routing below
    }
    for (std::uint32_t i = 0; warm && i != 16; ++i) r.set_priority(some, 3 + i % 2);
    if (warm) r.wait_for_routings();
    const auto before = entries_of(r);
    const int live_before = log.live;
    const auto offered = [&r, &log] {
      log.offers.clear();
      r.route(0);
      return log.offers;
    };
    const std::vector<std::string> offered_before = offered();
    unmet.reset();
    // So that recording the deletions allocates nothing.
    for (const char* name :
         {"new", "first of a batch", "second of a batch", "existing 0", "existing 1", "existing 2",
          "existing 3", "old default", "met dead", "unmet dead", "alive"}) {
      log.deleted.try_emplace(name);
    }
    try {
      const failure_armed armed(k);
      change(r, log, some);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    if (failed) {
      EXPECT_EQ(entries_of(r), before);
      EXPECT_EQ(log.live, live_before);
      EXPECT_EQ(offered(), offered_before);
    }
  }
  EXPECT_EQ(log.live, 0);
  // Every copy went (live is 0), and none twice.
  for (const auto& [name, times] : log.deleted) EXPECT_LE(times, 1) << name;
  return failed;
}

TEST(AllocationFailure, ASharedRoutersFailedChangesPublishNothing) {
  const struct {
    const char* name;
    shared_change change;
  } changes[] = {
      {"add",
       [](shared& r, ledger& log, const routekit::destination<int>*) {
         r.add_destination(probe<int>(log, "new"), 4);
       }},
      {"default",
       [](shared& r, ledger& log, const routekit::destination<int>*) {
         r.set_default_destination(probe<int>(log, "new"));
       }},
      {"remove", [](shared& r, ledger&,
                    const routekit::destination<int>* some) { r.remove_destination(some); }},
      {"priority",
       [](shared& r, ledger&, const routekit::destination<int>* some) { r.set_priority(some, 9); }},
      {"no default", [](shared& r, ledger&,
                        const routekit::destination<int>*) { r.remove_default_destination(); }},
      {"clear", [](shared& r, ledger&, const routekit::destination<int>*) { r.clear(); }},
      {"block", [](shared& r, ledger&, const routekit::destination<int>* some) { r.block(some); }},
      {"tracked",
       [](shared& r, ledger& log, const routekit::destination<int>*) {
         static const auto owner = std::make_shared<int>(1);
         r.add_tracked_destination(owner, probe<int>(log, "new"), 4);
       }},
      {"disconnect",
       [](shared& r, ledger&, const routekit::destination<int>* some) {
         r.connection_for(some).disconnect();
       }},
      {"disconnect and wait",
       [](shared& r, ledger&, const routekit::destination<int>* some) {
         r.connection_for(some).disconnect_and_wait();
       }},
      {"blocking batch",
       [](shared& r, ledger&, const routekit::destination<int>* some) {
         r.modify([&](shared::editor& batch) {
           batch.block(some);
           batch.unblock(some);
           batch.block(some);
         });
       }},
      {"batch",
       [](shared& r, ledger& log, const routekit::destination<int>* some) {
         r.modify([&](shared::editor& batch) {
           batch.add_destination(probe<int>(log, "first of a batch"), 1);
           batch.remove_destination(some);
           batch.add_destination(probe<int>(log, "second of a batch"), 7);
           batch.set_default_destination(probe<int>(log, "new"));
         });
       }},
  };
  // Each change on a router fresh from its first changes, and on one that
  // has freed states and keeps their storage for the next ones (warm).
  for (const auto& c : changes) {
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(warm ? "warm" : "cold");
      long k = 1;
      while (shared_change_fails(c.change, warm, k)) ASSERT_LT(++k, 100);
      // Every change on a cold router allocates: the copy of the state at least.
      if (!warm) {
        EXPECT_GT(k, 1);
      }
    }
  }
}

// remove_expired on a shared router holding dead tracked destinations, one
// marked by a routing and one blocked and never met, alone and in a batch:
// a failed one publishes nothing, removes nothing and leaks nothing; the
// one that succeeds removes both.
TEST(AllocationFailure, ASharedRoutersFailedRemovalOfTheExpiredPublishesNothing) {
  const struct {
    const char* name;
    shared_change change;
  } changes[] = {
      {"remove_expired",
       [](shared& r, ledger&, const routekit::destination<int>*) {
         EXPECT_EQ(r.remove_expired(), 2U);
         EXPECT_EQ(r.size(), 5U);
       }},
      {"in a batch",
       [](shared& r, ledger& log, const routekit::destination<int>* some) {
         r.modify([&](shared::editor& batch) {
           batch.set_priority(some, 9);  // removes the marked one first
           batch.add_destination(probe<int>(log, "new"), 4);
           EXPECT_EQ(batch.remove_expired(), 1U);
           EXPECT_EQ(batch.size(), 6U);
         });
       }},
  };
  for (const auto& c : changes) {
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(warm ? "warm" : "cold");
      long k = 1;
      while (shared_change_fails(c.change, warm, k, true)) ASSERT_LT(++k, 100);
      EXPECT_GT(k, 1);
    }
  }
}

// A thread's first routing makes its slot; if that fails, the routing
// throws before offering anything, and the next one goes ahead.
TEST(AllocationFailure, AThreadsFirstRoutingThatCannotMakeItsSlotOffersNothing) {
  std::atomic<int> offered{0};
  shared r;
  r.add_destination([&offered](const int&) { return ++offered > 0; }, 1);
  // Slots that ended threads left behind are taken by threads that route
  // once and stay, so that the next thread must make a slot of its own.
  int free_slots = 0;
  for (auto* s = routekit::detail::epochs::slots.load(); s != nullptr; s = s->next) {
    free_slots += s->taken.load() ? 0 : 1;
  }
  std::mutex parked;
  std::unique_lock<std::mutex> parking(parked);
  std::vector<std::thread> holders;
  std::atomic<int> holding{0};
  for (int i = 0; i != free_slots; ++i) {
    holders.emplace_back([&] {
      r.route(-1);
      holding.fetch_add(1);
      const std::lock_guard<std::mutex> wait(parked);
    });
  }
  while (holding.load() != free_slots) std::this_thread::yield();
  offered = 0;

  bool threw = false;
  std::thread first([&] {
    const int record = 0;
    {
      const failure_armed armed(1);
      try {
        r.route(record);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    r.route(record);
  });
  first.join();
  parking.unlock();
  for (std::thread& holder : holders) holder.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(offered, 1);
}

// A post that cannot allocate (the record's own copy, or a block for it)
// throws and posts nothing: every record queued before comes out, in
// order, and nothing else; nothing leaks (memcheck watches this binary).
// For each way to post, on queues whose next post needs a new block, finds
// room in the block it is in, or takes a spare block.
TEST(AllocationFailure, APostThatCannotAllocatePostsNothing) {
  using text = std::string;
  using queue = routekit::record_queue<text>;
  constexpr std::size_t block = queue::records_per_block;
  const text long_text(100, 'x');  // its copies allocate
  const std::vector<text> range{long_text + "a", long_text + "b", long_text + "c"};
  const struct {
    const char* name;
    bool (*post)(queue&, const text&, const std::vector<text>&);
  } ways[] = {
      {"copy", [](queue& q, const text& t, const std::vector<text>&) { return q.post(t); }},
      {"move", [](queue& q, const text& t, const std::vector<text>&) { return q.post(text(t)); }},
      {"emplace", [](queue& q, const text& t, const std::vector<text>&) { return q.emplace(t); }},
      {"try_post, bounded",
       [](queue& q, const text& t, const std::vector<text>&) { return q.try_post(t); }},
      {"range", [](queue& q, const text&,
                   const std::vector<text>& r) { return q.post(r.begin(), r.end()); }},
  };
  const struct {
    const char* name;
    std::size_t queued;     // records left queued before the post
    std::size_t delivered;  // records posted and delivered before those
  } states[] = {
      {"new", 0, 0},
      {"room in its block", 2, 0},
      {"at a block's end", block - 1, 0},
      {"with a spare block", 2, 2 * block},
  };
  for (const auto& way : ways) {
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(way.name) + ", " + state.name);
      long k = 1;
      for (;; ++k) {
        ASSERT_LT(k, 20);
        bool failed = false;
        std::vector<text> before;
        std::vector<text> out;
        {
          queue q(std::string(way.name).find("bounded") != std::string::npos ? 4 * block
                                                                             : SIZE_MAX);
          for (std::size_t i = 0; i != state.delivered; ++i) EXPECT_TRUE(q.post(text("old")));
          q.deliver([](const text&) {});
          for (std::size_t i = 0; i != state.queued; ++i) {
            before.push_back(long_text + std::to_string(i));
            EXPECT_TRUE(q.post(before.back()));
          }
          try {
            const failure_armed armed(k);
            way.post(q, long_text, range);
          } catch (const std::bad_alloc&) {
            failed = true;
          }
          if (failed) {
            EXPECT_EQ(q.size(), before.size());
          }
          out.reserve(before.size() + range.size());
          q.deliver([&out](const text& t) { out.push_back(t); });
          // What the failed post left is passed over and counted no more.
          EXPECT_TRUE(q.post(text("after")));
          EXPECT_EQ(q.size(), 1U);
        }
        if (!failed) break;
        EXPECT_EQ(out, before);
      }
      EXPECT_GT(k, 1);  // every one of these posts allocates something
    }
  }
}

// A dispatcher's additions, every way in, on plain and shared routers: a
// failed one leaves every router as it was, with nothing leaked, and a
// variant's alternative posted to a queue of the variant posts nothing.
struct member_object {
  bool on_long(const long&) const { return takes; }
  bool takes = false;
};

template <class Dispatcher>
void sweep_dispatcher_additions() {
  using add = void (*)(Dispatcher&, ledger&);
  const struct {
    const char* name;
    add way;
  } ways[] = {
      {"deduced", [](Dispatcher& d, ledger& log) { d.add_destination(probe<int>(log, "new"), 4); }},
      {"named", [](Dispatcher& d,
                   ledger& log) { d.template add_destination<int>(probe<int>(log, "new"), 4); }},
      {"callable",
       [](Dispatcher& d, ledger& log) {
         d.add_destination(
             [p = probe<long>(log, "new")](const long& n) mutable { return p.distribute(n); }, 4);
       }},
      {"tracked",
       [](Dispatcher& d, ledger& log) {
         static const auto owner = std::make_shared<int>(1);
         d.add_tracked_destination(owner, probe<int>(log, "new"), 4);
       }},
      {"member",
       [](Dispatcher& d, ledger&) {
         static member_object object;
         d.add_destination(&member_object::on_long, &object, 4);
       }},
      {"member as a template argument",
       [](Dispatcher& d, ledger&) {
         static member_object object;
         d.template add_destination<&member_object::on_long>(&object, 4);
       }},
      {"tracked member",
       [](Dispatcher& d, ledger&) {
         static const auto owner = std::make_shared<member_object>();
         d.add_destination(&member_object::on_long, owner, 4);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    long k = 1;
    for (bool failed = true; failed; ++k) {
      ASSERT_LT(k, 100);
      ledger log;
      failed = false;
      {
        Dispatcher d;
        d.add_destination(probe<int>(log, "int"), 1);
        d.add_destination(probe<long>(log, "long"), 2);
        const int live_before = log.live;
        try {
          const failure_armed armed(k);
          way.way(d, log);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        log.offers.clear();
        static_cast<void>(d.route(std::variant<int, long>(1)));
        static_cast<void>(d.route(std::variant<int, long>(2L)));
        if (failed) {
          EXPECT_EQ(d.size(), 2U);
          EXPECT_EQ(log.live, live_before);
          EXPECT_EQ(log.offers, (std::vector<std::string>{"int", "long"}));
        } else {
          EXPECT_EQ(d.size(), 3U);
        }
      }
      EXPECT_EQ(log.live, 0);
      for (const auto& [name, times] : log.deleted) EXPECT_EQ(times, 1) << name;
    }
    EXPECT_GT(k, 2);  // every way in allocates: the clone at least
  }
}

TEST(AllocationFailure, ADispatchersFailedAdditionChangesNoRouter) {
  sweep_dispatcher_additions<routekit::dispatcher<std::variant<int, long>>>();
  sweep_dispatcher_additions<routekit::shared_dispatcher<std::variant<int, long>>>();

  using event = std::variant<int, std::string>;
  const std::string text(100, 'x');  // its copies allocate
  for (long k = 1;; ++k) {
    ASSERT_LT(k, 20);
    routekit::record_queue<event> q;
    bool failed = false;
    try {
      const failure_armed armed(k);
      static_cast<void>(q.post(text));
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    std::vector<event> out;
    q.deliver([&out](const event& e) { out.push_back(e); });
    if (!failed) {
      EXPECT_EQ(out, std::vector<event>{text});
      break;
    }
    EXPECT_TRUE(out.empty());
  }
}

// A range that needs several new blocks links them all or none: when an
// allocation after the first fails, the blocks made before it are freed,
// and the queue posts as before. Unbounded and bounded queues link in
// different ways, to a gap or under the blocks' lock.
TEST(AllocationFailure, ALinkThatFailsPartWayFreesTheBlocksItMade) {
  using queue = routekit::record_queue<long>;
  constexpr std::size_t block = queue::records_per_block;
  const std::vector<long> range(2 * block + 3, 7);  // three new blocks
  for (const std::size_t capacity : {SIZE_MAX, 4 * block}) {
    for (const long k : {1, 2, 3}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", allocation " + std::to_string(k));
      queue q(capacity);
      const long bytes = bytes_allocated();
      {
        const failure_armed armed(k);
        EXPECT_THROW(static_cast<void>(q.post(range.begin(), range.end())), std::bad_alloc);
      }
      EXPECT_EQ(bytes_allocated(), bytes);
      EXPECT_TRUE(q.empty());
      EXPECT_TRUE(q.post(range.begin(), range.end()));
      long sum = 0;
      EXPECT_EQ(q.deliver([&sum](long n) { sum += n; }), range.size());
      EXPECT_EQ(sum, 7 * static_cast<long>(range.size()));
    }
  }
}

// Once the queue has held its most records, posting and delivering
// allocate nothing; until then it holds no more blocks than its bound.
TEST(AllocationFailure, AQueueInASteadyStateAllocatesNothing) {
  using queue = routekit::record_queue<long>;
  constexpr std::size_t block = queue::records_per_block;
  for (const std::size_t most : {std::size_t{1}, block - 1, block, 5 * block + 3}) {
    SCOPED_TRACE(most);
    queue q;
    long sum = 0;
    const std::vector<long> range(most / 2 + 1, 1);
    const long made = allocations_made();
    for (int round = 0; round != 4; ++round) {
      EXPECT_TRUE(q.post(range.begin(), range.end()));
      for (std::size_t i = range.size(); i < most; ++i) EXPECT_TRUE(q.post(static_cast<long>(i)));
      q.deliver([&sum](long n) { sum += n; });
      if (round == 0) {
        const long bound = static_cast<long>((most + range.size() + block - 1) / block + 2);
        EXPECT_LE(allocations_made() - made, bound);
      }
    }
    const long warm = allocations_made();
    for (int round = 0; round != 20; ++round) {
      EXPECT_TRUE(q.post(range.begin(), range.end()));
      for (std::size_t i = range.size(); i < most; ++i) EXPECT_TRUE(q.post(static_cast<long>(i)));
      q.deliver([&sum](long n) { sum += n; }, most / 3 + 1);
      q.deliver([&sum](long n) { sum += n; });
    }
    EXPECT_EQ(allocations_made(), warm);
    EXPECT_GT(sum, 0);
  }
}

// Freed states' storage is kept within the bounds for the router's size:
// once a router of 20,000 destinations is emptied and a scan has passed
// every state that held them, their arrays are gone, those of the state
// that removed them (which comes back after the lock) included.
TEST(AllocationFailure, ASharedRouterKeepsFreedStorageWithinItsSizesBounds) {
  const auto decline = [](const int& /*n*/) { return false; };
  {
    // What the first change and wait allocate for good (this thread's slot).
    shared warm;
    warm.add_destination(decline, 1);
    warm.wait_for_routings();
  }
  const long before = bytes_allocated();
  {
    shared r;
    r.add_destination(decline, 1);
    r.modify([&](auto& batch) {
      for (int i = 0; i != 20000; ++i) batch.add_destination(decline, 1);
    });
    r.add_destination(decline, 1);
    r.clear();
    r.wait_for_routings();
    r.add_destination(decline, 1);
    r.wait_for_routings();
    // One destination, and room for 4 * 1 + 4,096 kept: well under 300 KB,
    // where one array of 20,000 entries alone takes 480 KB.
    EXPECT_LT(bytes_allocated() - before, 300'000);
  }
  EXPECT_EQ(bytes_allocated(), before);
}

}  // namespace
