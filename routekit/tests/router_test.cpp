// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <routekit/router.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using names = std::vector<std::string>;

// Copying is ruled out at compile time for construction and assignment alike, so a change that
// makes the router copyable stops this file from compiling.
static_assert(!std::is_copy_constructible_v<routekit::router<int>>);
static_assert(!std::is_copy_assignable_v<routekit::router<int>>);

// Offers every record of `records` to `r`, one position at a time.
template <class T>
void route(routekit::router<T>& r, const std::vector<T>& records) {
  // distribute() takes the position, not the record. An exception from it leaves this loop and the
  // remaining records are not offered, so the exception tests call distribute() themselves.
  for (auto position = records.begin(); position != records.end(); ++position) {
    r.distribute(position);
  }
}

// Names the router's destinations in storage order, by offering one record
// that all of them decline.
names storage_order(routekit::router<int>& r, ledger& log) {
  // Earlier offers are dropped first, so the returned list holds exactly one walk over the
  // destinations.
  log.offers.clear();
  const int record = 0;
  // A plain pointer serves as the position here, so a single record needs no container.
  r.distribute(&record);
  return log.offers;
}

// Checks that no entry has a higher priority than its parent. Entry i has its parent at (i - 1) /
// 2, so entries 1 and 2 are compared with 0, and entry 3 with 1. Equal priorities pass, and so do
// arrays of zero or one entry, since the loop starts at 1.
bool heap_ordered(const routekit::router<int>& r) {
  for (std::size_t i = 1; i < r.handles().size(); ++i) {
    if (r.handles()[(i - 1) / 2].priority < r.handles()[i].priority) {
      return false;
    }
  }
  return true;
}

TEST(Router, TriesDestinationsInHeapStorageOrder) {
  struct order_case {
    std::vector<std::uint32_t> priorities;  // added as "a", "b", "c", ...
    names tried;
  };
  // Each order follows from appending an entry and swapping it with its parent while the parent is
  // strictly lower. For 0, 1, 2: b swaps with a, giving b, a; then c at index 2 swaps with b at
  // index 0, giving c, a, b. The last case needs an unsigned comparison: as signed numbers both
  // large values would be negative and a would stay first.
  const order_case cases[] = {
      {{2, 1, 0}, {"a", "b", "c"}},
      {{0, 1, 2}, {"c", "a", "b"}},
      {{1, 2, 2}, {"b", "a", "c"}},  // the second 2 comes after the 1
      {{1, 1, 1}, {"a", "b", "c"}},  // equal priorities keep their order
      {{1, 1, 2}, {"c", "b", "a"}},  // a later, higher one reorders them
      {{5}, {"a"}},
      {{0, 0xFFFFFFFFU, 0x80000000U}, {"b", "a", "c"}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.priorities));
    ledger log;
    routekit::router<int> r;
    std::string name = "a";
    for (const std::uint32_t priority : c.priorities) {
      r.add_destination(probe<int>(log, name), priority);
      // Steps to the next letter, so a name tells the position in which its destination was added.
      ++name[0];
    }
    EXPECT_EQ(storage_order(r, log), c.tried);
    EXPECT_TRUE(heap_ordered(r));
  }
}

TEST(Router, AcceptingDestinationHidesLaterOnesForThatRecordOnly) {
  ledger log;
  routekit::router<int> r;
  r.add_destination(probe<int>(log, "first"), 3);
  r.add_destination(probe<int>(log, "sevens", [](const int& n) { return n == 7; }), 2);
  r.add_destination(probe<int>(log, "last"), 1);

  // With 7 the walk stops at the second destination. With 8 all three decline and, with no default
  // set, the record is dropped.
  route(r, std::vector<int>{7, 8});
  EXPECT_EQ(log.offers, (names{"first", "sevens", "first", "sevens", "last"}));
}

TEST(Router, EmptyRouterDropsRecords) {
  routekit::router<int> r;
  route(r, std::vector<int>{1, 2});
  EXPECT_TRUE(r.handles().empty());
  EXPECT_EQ(r.default_handle(), nullptr);
}

TEST(Router, DefaultDestinationGetsOnlyWhatEveryoneDeclines) {
  // Both answers must give the same offers and the same deletions.
  for (const bool default_answer : {false, true}) {
    SCOPED_TRACE(default_answer ? "default accepts" : "default declines");
    ledger log;
    {
      routekit::router<int> r;
      r.add_destination(probe<int>(log, "odd", [](const int& n) { return n % 2 != 0; }), 1);
      r.set_default_destination(
          probe<int>(log, "default", [=](const int&) { return default_answer; }));
      ASSERT_NE(r.default_handle(), nullptr);
      EXPECT_EQ(*r.default_handle()->count, 1U);

      // The odd records 1 and 3 stop at the first destination; 2 and 4 are declined there and go
      // on to the default.
      route(r, std::vector<int>{1, 2, 3, 4});
      // Its answer changes nothing: every record still starts at index 0.
      EXPECT_EQ(log.offers, (names{"odd", "odd", "default", "odd", "odd", "default"}));
      EXPECT_EQ(log.deleted["default"], 0);
    }
    // Checked after the inner scope, because the router's destructor is what releases both
    // destinations.
    EXPECT_EQ(log.deleted["default"], 1);
    EXPECT_EQ(log.deleted["odd"], 1);
    EXPECT_EQ(log.live, 0);
  }
}

TEST(Router, DefaultDestinationAloneGetsEveryRecord) {
  ledger log;
  routekit::router<int> r;
  r.set_default_destination(probe<int>(log, "default"));
  route(r, std::vector<int>{1, 2});
  EXPECT_EQ(log.offers, (names{"default", "default"}));
}

TEST(Router, InstallingAnotherDefaultReleasesThePreviousOnce) {
  ledger log;
  {
    routekit::router<int> r;
    r.set_default_destination(probe<int>(log, "old"));
    r.set_default_destination(probe<int>(log, "new"));
    EXPECT_EQ(log.deleted["old"], 1);
    // Only the new default's clone is left; the temporaries passed in are not part of this count.
    EXPECT_EQ(log.live, 1);
    route(r, std::vector<int>{1});
    EXPECT_EQ(log.offers, names{"new"});
  }
  EXPECT_EQ(log.deleted["old"], 1);
  EXPECT_EQ(log.deleted["new"], 1);
}

TEST(Router, OwnsOneCloneOfEachDestinationUntilItGoes) {
  ledger log;
  {
    routekit::router<int> r;
    probe<int> mine(log, "mine");
    r.add_destination(mine, 1);
    EXPECT_EQ(log.live, 1);  // the clone; `mine` itself is never offered
    EXPECT_NE(r.handles()[0].dest, &mine);

    // Enough additions to make the array grow several times: growth and the
    // sift-up copy handles around but leave every count at 1.
    for (std::uint32_t i = 0; i < 100; ++i) {
      // Priorities cycle through 0 to 6, so additions land among both higher and lower entries,
      // and many are equal.
      r.add_destination(probe<int>(log, std::to_string(i)), i % 7);
    }
    EXPECT_EQ(log.live, 101);
    EXPECT_TRUE(heap_ordered(r));
    for (const auto& h : r.handles()) EXPECT_EQ(*h.count, 1U);
    EXPECT_TRUE(log.deleted.empty());
  }
  EXPECT_EQ(log.live, 0);
  // One entry for "mine" and one for each of the names "0" to "99".
  EXPECT_EQ(log.deleted.size(), 101U);
  for (const auto& [name, times] : log.deleted) EXPECT_EQ(times, 1) << name;
}

TEST(Router, DestinationOutlivesTheRouterWhileAHandleSharesIt) {
  // Declared before the kept handles, so it is destroyed after them and is still there when the
  // last handle deletes its destination.
  ledger log;
  using kept_handle = routekit::router<int>::destination_handle;
  std::vector<kept_handle> kept;
  {
    routekit::router<int> r;
    r.add_destination(probe<int>(log, "kept", [](const int&) { return true; }), 1);
    kept.push_back(r.handles()[0]);
    // One reference is the router's and the other belongs to the copied handle.
    EXPECT_EQ(*kept[0].count, 2U);
  }
  EXPECT_EQ(log.live, 1);
  EXPECT_EQ(*kept[0].count, 1U);
  const int record = 4;
  EXPECT_TRUE(kept[0].dest->distribute(record));
  // Drops the last reference, which deletes the destination now rather than at the end of the
  // test.
  kept.clear();
  EXPECT_EQ(log.live, 0);
  EXPECT_EQ(log.deleted["kept"], 1);
}

// Any record type works; here strings, routed by their first letter.
TEST(Router, RoutesRecordsOfAnyType) {
  ledger log;
  routekit::router<std::string> r;
  r.add_destination(
      probe<std::string>(log, "a-words",
                         [](const std::string& s) { return !s.empty() && s[0] == 'a'; }),
      1);
  r.add_destination(
      probe<std::string>(log, "b-words",
                         [](const std::string& s) { return !s.empty() && s[0] == 'b'; }),
      0);
  r.set_default_destination(probe<std::string>(log, "rest"));

  // "bat" is declined once and then taken, "apple" is taken at the first offer, and "cherry" is
  // declined by both and reaches the default.
  route(r, std::vector<std::string>{"bat", "apple", "cherry"});
  EXPECT_EQ(log.offers, (names{"a-words", "b-words", "a-words", "a-words", "b-words", "rest"}));
}

}  // namespace

namespace {

// A type of its own, so that EXPECT_THROW cannot be satisfied by some other runtime_error.
struct refused : std::runtime_error {
  refused() : std::runtime_error("refused") {}
};

bool throws_on_two(const int& n) {
  if (n == 2) throw refused();
  return false;
}

TEST(Router, DestinationExceptionReachesTheCallerAndChangesNothing) {
  ledger log;
  {
    routekit::router<int> r;
    r.add_destination(probe<int>(log, "thrower", throws_on_two), 2);
    r.add_destination(probe<int>(log, "ones", [](const int& n) { return n == 1; }), 1);
    r.set_default_destination(probe<int>(log, "default"));

    const std::vector<int> records{1, 2, 3};
    r.distribute(records.begin());
    // The offer is logged before the exception leaves, so the thrower appears for record 2 as
    // well, with nothing after it.
    EXPECT_THROW(r.distribute(records.begin() + 1), refused);
    r.distribute(records.begin() + 2);

    // The throw ended the second record's walk; the others went as usual.
    EXPECT_EQ(log.offers, (names{"thrower", "ones", "thrower", "thrower", "ones", "default"}));
    EXPECT_EQ(log.live, 3);
    EXPECT_TRUE(log.deleted.empty());
    for (const auto& h : r.handles()) EXPECT_EQ(*h.count, 1U);
  }
  EXPECT_EQ(log.live, 0);
}

TEST(Router, DefaultDestinationExceptionReachesTheCallerAndChangesNothing) {
  ledger log;
  {
    routekit::router<int> r;
    r.add_destination(probe<int>(log, "ones", [](const int& n) { return n == 1; }), 1);
    r.set_default_destination(probe<int>(log, "default", throws_on_two));

    const std::vector<int> records{2, 1, 3};
    // Record 2 is declined by the first destination, so the exception comes from the default,
    // after both offers are logged.
    EXPECT_THROW(r.distribute(records.begin()), refused);
    r.distribute(records.begin() + 1);
    r.distribute(records.begin() + 2);

    EXPECT_EQ(log.offers, (names{"ones", "default", "ones", "ones", "default"}));
    EXPECT_EQ(log.live, 2);
    EXPECT_TRUE(log.deleted.empty());
    EXPECT_EQ(*r.default_handle()->count, 1U);
  }
  EXPECT_EQ(log.live, 0);
}

}  // namespace
