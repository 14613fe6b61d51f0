// SPDX-License-Identifier: MIT
// Compares the router's storage order, after every addition, removal and
// change of priority, with a plain model of the binary heap, over many
// random sequences.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <routekit/router.hpp>
#include <string>
#include <utility>
#include <vector>

#include "heap_model.hpp"
#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using routekit_test::stored;

using routekit_test::model_push;
using routekit_test::repair;
using model = routekit_test::heap_model;

TEST(HeapModel, StorageOrderMatchesTheModelAfterEveryAddition) {
  constexpr std::uint32_t seed = 20261215;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr std::uint32_t top = 0xFFFFFFFFU;
  // Mostly a small range, so that ties are common, and the top of the range.
  const std::uint32_t drawn[] = {0, 1, 2, 3, top - 1, top};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(drawn) - 1);
  std::uniform_int_distribution<int> length(1, 40);

  for (int sequence = 0; sequence < 300; ++sequence) {
    ledger log;
    routekit::router<int> r;
    model expected;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t priority = drawn[pick(random)];
      const std::string name = std::to_string(i);
      r.add_destination(probe<int>(log, name), priority);
      model_push(expected, priority, name);

      const model actual = stored(r);
      ASSERT_EQ(actual, expected) << "sequence " << sequence << ", step " << i;
      for (std::size_t j = 1; j < actual.size(); ++j) {
        ASSERT_GE(actual[(j - 1) / 2].first, actual[j].first) << "index " << j;
      }
    }
    for (const auto& h : r.handles()) ASSERT_EQ(*h.count, 1U);
  }
}

// How the model repaired the heap, by kind, for removals and for new
// priorities.
struct repairs_seen {
  std::map<repair, int> removals;
  std::map<repair, int> new_priorities;  // none: the priority it had
};

// 400 random sequences of additions, removals (below `remove_below` percent)
// and new priorities (below `set_priority_below` percent) on a router of
// `Order` and on its model; after every step the router must store exactly
// what the model does, every count must be 1, every live clone must be
// found where it is stored and a removed clone must be deleted there and
// then.
template <class Order>
void random_changes(int set_priority_below, int remove_below, repairs_seen& seen) {
  using order_model = routekit_test::model_of<Order>;
  constexpr std::uint32_t seed = 20261215;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr std::uint32_t top = 0xFFFFFFFFU;
  // Mostly a small range, so that ties are common, and the extremes.
  const std::uint32_t drawn[] = {0, 1, 2, 2, 3, top - 1, top};
  std::uniform_int_distribution<std::size_t> pick_priority(0, std::size(drawn) - 1);
  std::uniform_int_distribution<int> length(1, 60);
  std::uniform_int_distribution<int> percent(0, 99);

  for (int sequence = 0; sequence < 400; ++sequence) {
    ledger log;
    {
      routekit::router<int, Order> r;
      model expected;
      std::map<std::string, const routekit::destination<int>*> clones;  // by name
      int added = 0;
      const int steps = length(random);
      for (int step = 0; step < steps; ++step) {
        const int roll = percent(random);
        if (!expected.empty() && roll < set_priority_below) {
          std::uniform_int_distribution<std::size_t> pick(0, expected.size() - 1);
          const std::size_t index = pick(random);
          const std::uint32_t priority = drawn[pick_priority(random)];
          ASSERT_TRUE(r.set_priority(clones[expected[index].second], priority));
          ++seen.new_priorities[order_model::set_priority(expected, index, priority)];
        } else if (!expected.empty() && roll < remove_below) {
          std::uniform_int_distribution<std::size_t> pick(0, expected.size() - 1);
          const std::size_t index = pick(random);
          const std::string name = expected[index].second;
          ASSERT_TRUE(r.remove_destination(clones[name]));
          ++seen.removals[order_model::remove(expected, index)];
          ASSERT_EQ(log.deleted[name], 1) << name;  // deleted there and then
        } else {
          const std::string name = std::to_string(added++);
          const std::uint32_t priority = drawn[pick_priority(random)];
          clones[name] = r.add_destination(probe<int>(log, name), priority);
          order_model::push(expected, priority, name);
        }
        ASSERT_EQ(stored(r), expected) << "sequence " << sequence << ", step " << step;
        for (const auto& h : r.handles()) ASSERT_EQ(*h.count, 1U);
        // Every live clone is found, through the index, where it is stored.
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(r.find(clones[expected[i].second]), &r.handles()[i]) << expected[i].second;
        }
        ASSERT_EQ(log.live, static_cast<int>(expected.size()));
      }
    }
    ASSERT_EQ(log.live, 0);
    for (const auto& [name, times] : log.deleted) ASSERT_EQ(times, 1) << name;
  }
}

TEST(HeapModel, RemovalAndNewPrioritiesRepairTheHeapExactlyAsTheModelDoes) {
  repairs_seen seen;
  random_changes<routekit::heap_order>(20, 60, seen);
  // Every way of repairing the heap was taken, many times over.
  for (const repair way : {repair::none, repair::up, repair::down, repair::stays}) {
    EXPECT_GT(seen.removals[way], 20) << static_cast<int>(way);
    EXPECT_GT(seen.new_priorities[way], 20) << static_cast<int>(way);
  }
}

TEST(PriorityOrderModel, AddsRemovalsAndNewPrioritiesKeepTheStrictOrderOfTheModel) {
  repairs_seen seen;
  random_changes<routekit::priority_order>(25, 55, seen);
}

TEST(PriorityOrderModel, EqualPrioritiesKeepTheOrderInWhichTheyTookThem) {
  ledger log;
  routekit::router<int, routekit::priority_order> r;
  std::map<std::string, const routekit::destination<int>*> c;
  for (const auto& [name, priority] : {std::pair{"a", 1U}, {"b", 2U}, {"c", 1U}, {"d", 2U}}) {
    c[name] = r.add_destination(probe<int>(log, name), priority);
  }
  EXPECT_EQ(stored(r), (model{{2, "b"}, {2, "d"}, {1, "a"}, {1, "c"}}));
  EXPECT_TRUE(r.set_priority(c["d"], 2));  // the priority it has: nothing moves
  EXPECT_EQ(stored(r), (model{{2, "b"}, {2, "d"}, {1, "a"}, {1, "c"}}));
  EXPECT_TRUE(r.set_priority(c["c"], 2));  // after those already holding 2
  EXPECT_EQ(stored(r), (model{{2, "b"}, {2, "d"}, {2, "c"}, {1, "a"}}));
  EXPECT_TRUE(r.set_priority(c["b"], 1));  // down, after a
  EXPECT_EQ(stored(r), (model{{2, "d"}, {2, "c"}, {1, "a"}, {1, "b"}}));
  EXPECT_TRUE(r.remove_destination(c["c"]));  // the others keep their order
  EXPECT_EQ(stored(r), (model{{2, "d"}, {1, "a"}, {1, "b"}}));
}

}  // namespace
