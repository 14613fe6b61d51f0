// SPDX-License-Identifier: MIT
// Routing with an answer, ranges of positions, and scoped registrations,
// under both orders.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <list>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using names = std::vector<std::string>;

template <class Order>
class Route : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(Route, orders);

TYPED_TEST(Route, AnswersWhoTookTheRecord) {
  ledger log;
  routekit::router<int, TypeParam> r;
  const auto* const evens =
      r.add_destination(probe<int>(log, "evens", [](const int& n) { return n % 2 == 0; }), 2);
  const auto* const big =
      r.add_destination(probe<int>(log, "big", [](const int& n) { return n > 100; }), 1);
  const routekit::destination<int>* const nobody = nullptr;

  struct answer_case {
    int record;
    bool with_default;
    const routekit::destination<int>* expected;  // null: the default, when there is one
  };
  const answer_case cases[] = {
      {4, false, evens}, {101, false, big}, {7, false, nobody},
      {4, true, evens},  {101, true, big},  {7, true, nobody},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + (c.with_default ? " with a default" : ""));
    const routekit::destination<int>* fallback = nullptr;
    if (c.with_default) {
      // Whatever the default answers, it is the answer.
      fallback = r.set_default_destination(probe<int>(log, "default"));
    } else {
      r.remove_default_destination();
    }
    const auto* const expected = c.expected == nobody ? fallback : c.expected;
    EXPECT_EQ(r.route(c.record), expected);
  }
}

TYPED_TEST(Route, AnswersFromInsideARoutingToo) {
  ledger log;
  routekit::router<int, TypeParam> r;
  std::vector<const routekit::destination<int>*> inner;
  const auto* const taker =
      r.add_destination(probe<int>(log, "taker", [](const int& n) { return n == 2; }), 1);
  // Asks the router about another record while it is offered one.
  r.add_destination(
      [&](const int& n) {
        if (n == 1) {
          inner.push_back(r.route(2));
          inner.push_back(r.route(3));
        }
        return false;
      },
      5);
  EXPECT_EQ(r.route(1), nullptr);
  EXPECT_EQ(inner, (std::vector<const routekit::destination<int>*>{taker, nullptr}));
}

TYPED_TEST(Route, TakesRecordsOfDerivedClasses) {
  struct base {
    int id = 0;
  };
  struct derived : base {
    std::string name;
  };
  routekit::router<base, TypeParam> r;
  int seen = 0;
  const auto* const taker = r.add_destination(
      [&seen](const base& b) {
        seen = b.id;
        return true;
      },
      1);
  EXPECT_EQ(r.route(derived{{7}, "seven"}), taker);
  EXPECT_EQ(seen, 7);
}

TYPED_TEST(Route, DistributesEveryPositionOfARangeInOrder) {
  ledger log;
  routekit::router<int, TypeParam> r;
  std::vector<int> taken;
  r.add_destination(
      [&taken](const int& n) {
        taken.push_back(n);
        return true;
      },
      1);
  const std::vector<int> vector{1, 2, 3};
  const std::list<int> list{4, 5};
  const std::array<int, 2> array{6, 7};
  const int plain[] = {8, 9};
  r.distribute(vector.begin(), vector.end());
  r.distribute(list.begin(), list.end());
  r.distribute(array.begin(), array.end());
  r.distribute(std::begin(plain), std::end(plain));
  r.distribute(vector.end(), vector.end());  // an empty range routes nothing
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TYPED_TEST(Route, ARangeRoutesEachRecordOnItsOwn) {
  // A destination added while the first record is routed is offered the
  // second, as it would be by a loop of distribute calls.
  routekit::router<int, TypeParam> r;
  std::vector<std::string> offers;
  bool added = false;
  r.add_destination(
      [&](const int&) {
        offers.emplace_back("first");
        if (!added) {
          added = true;
          r.add_destination(
              [&offers](const int&) {
                offers.emplace_back("added");
                return false;
              },
              0);
        }
        return false;
      },
      1);
  const std::vector<int> records{1, 2};
  r.distribute(records.begin(), records.end());
  EXPECT_EQ(offers, (names{"first", "first", "added"}));
}

template <class Order>
class ScopedRegistration : public ::testing::Test {};
TYPED_TEST_SUITE(ScopedRegistration, orders);

TYPED_TEST(ScopedRegistration, RemovesItsCloneWhenItGoes) {
  ledger log;
  routekit::router<int, TypeParam> r;
  r.add_destination(probe<int>(log, "stays"), 1);
  {
    routekit::scoped_registration reg(r, r.add_destination(probe<int>(log, "scoped"), 2));
    static_assert(std::is_same_v<decltype(reg.get()), probe<int>*>);
    static_assert(!std::is_copy_constructible_v<decltype(reg)>);
    ASSERT_NE(reg.get(), nullptr);
    EXPECT_TRUE(r.contains(reg.get()));
    EXPECT_EQ(*r.find(reg.get())->count, 2U);  // the router's share and the registration's
  }
  EXPECT_EQ(r.size(), 1U);
  EXPECT_EQ(log.deleted["scoped"], 1);
}

TYPED_TEST(ScopedRegistration, MovedReleasedOrOutlivedByAManualRemoval) {
  ledger log;
  routekit::router<int, TypeParam> r;
  using registration = routekit::scoped_registration<routekit::router<int, TypeParam>, probe<int>>;

  // Moved: only the last owner removes, once.
  {
    registration outer;
    {
      registration inner(r, r.add_destination(probe<int>(log, "moved"), 1));
      outer = std::move(inner);
      // A moved-from registration is documented as empty.
      // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
      EXPECT_EQ(inner.get(), nullptr);
    }
    EXPECT_EQ(r.size(), 1U);
    registration constructed(std::move(outer));
    EXPECT_EQ(r.size(), 1U);
  }
  EXPECT_EQ(r.size(), 0U);
  EXPECT_EQ(log.deleted["moved"], 1);

  // Move assignment removes what the target registered first.
  {
    registration target(r, r.add_destination(probe<int>(log, "replaced"), 1));
    target = registration(r, r.add_destination(probe<int>(log, "kept"), 2));
    EXPECT_EQ(log.deleted["replaced"], 1);
    EXPECT_EQ(r.size(), 1U);
  }
  EXPECT_EQ(log.deleted["kept"], 1);

  // Released: the clone stays registered, with the router's share alone.
  {
    registration reg(r, r.add_destination(probe<int>(log, "released"), 1));
    auto* const clone = reg.release();
    EXPECT_EQ(reg.get(), nullptr);
    ASSERT_TRUE(r.contains(clone));
    EXPECT_EQ(*r.find(clone)->count, 1U);
  }
  EXPECT_EQ(r.size(), 1U);
  EXPECT_EQ(log.deleted["released"], 0);

  // Outlived by a manual removal: it must not remove another destination,
  // even one that a later clone puts at the same address.
  r.clear();
  {
    registration reg(r, r.add_destination(probe<int>(log, "removed by hand"), 1));
    auto* const clone = reg.get();
    ASSERT_TRUE(r.remove_destination(clone));
    EXPECT_EQ(log.deleted["removed by hand"], 0);  // the registration's share keeps it
    for (int i = 0; i < 4; ++i) r.add_destination(probe<int>(log, "newer"), 1);
  }
  EXPECT_EQ(log.deleted["removed by hand"], 1);
  EXPECT_EQ(r.size(), 4U);
  EXPECT_EQ(log.deleted["newer"], 0);

  // Empty: for a clone the router does not hold, and by default.
  probe<int> mine(log, "mine");
  const registration empty(r, &mine);
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_EQ(registration().get(), nullptr);
}

}  // namespace
