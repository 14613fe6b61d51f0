// SPDX-License-Identifier: MIT
// shared_router on one thread: the same results as router, the rules for
// changes made inside a routing, batches, views and when clones go.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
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
  } steps[] = {{0, 0, 'r'}, {3, 8, 'p'}, {9, 0, 'p'}, {0, 0, 'r'}, {5, 5, 'p'},
               {7, 0, 'r'}, {1, 7, 'p'}, {0, 0, 'd'}, {0, 0, 'd'}, {5, 5, 'p'}};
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
      default:
        EXPECT_EQ(shared.remove_default_destination(), plain.remove_default_destination());
    }
    ASSERT_EQ(stored(shared), routekit_test::stored(plain));
    for (int record = -1; record != 10; ++record) {
      EXPECT_EQ(shared.route(record) == nullptr, plain.route(record) == nullptr);
    }
    EXPECT_EQ(shared_log.offers, plain_log.offers);
  }
  EXPECT_FALSE(shared.remove_destination(nullptr));
  EXPECT_FALSE(shared.set_priority(nullptr, 1));
  shared.clear();
  EXPECT_TRUE(shared.snapshot().empty());
  EXPECT_FALSE(shared.snapshot().default_handle());
  EXPECT_EQ(shared.route(1), nullptr);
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

  // Outside a routing, the removal itself deletes it.
  auto* const second = r.add_destination(probe<int>(log, "second"), 1);
  EXPECT_TRUE(r.remove_destination(second));
  EXPECT_EQ(log.deleted["second"], 1);
  EXPECT_FALSE(r.remove_destination(second));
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

  // States published after the view are freed as usual.
  auto* const other = r.add_destination(probe<int>(log, "other"), 2);
  r.set_priority(other, 3);
  EXPECT_TRUE(r.remove_destination(other));
  EXPECT_EQ(log.deleted["other"], 1);

  auto moved = std::move(view);
  EXPECT_TRUE(moved.contains(kept));
  { const auto released = std::move(moved); }
  EXPECT_EQ(log.deleted["kept"], 0);
  r.wait_for_routings();
  EXPECT_EQ(log.deleted["kept"], 1);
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

#ifndef NDEBUG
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
#endif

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

}  // namespace
