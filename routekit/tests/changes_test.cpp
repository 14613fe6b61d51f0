// SPDX-License-Identifier: MIT
// The router's accessors and the changing operations beside add and remove:
// set_priority, clear, moving, a void default, positions of derived records,
// and the check that refuses to slice a destination.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <routekit/router.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using routekit_test::stored;
using model = routekit_test::stored_heap;
using names = std::vector<std::string>;

static_assert(std::is_nothrow_move_constructible_v<routekit::router<int>>);
static_assert(std::is_nothrow_move_assignable_v<routekit::router<int>>);

TEST(Accessors, ReportWhatTheRouterHoldsWithoutTheDefault) {
  ledger log;
  routekit::router<int> r;
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.size(), 0U);
  EXPECT_EQ(r.default_handle(), nullptr);

  const auto* const low = r.add_destination(probe<int>(log, "low"), 1);
  const auto* const high = r.add_destination(probe<int>(log, "high"), 7);
  const auto* const fallback = r.set_default_destination(probe<int>(log, "default"));

  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.size(), 2U);
  ASSERT_EQ(r.handles().size(), 2U);
  EXPECT_EQ(r.handles()[0].dest, high);
  ASSERT_NE(r.find(low), nullptr);
  EXPECT_EQ(r.find(low)->priority, 1U);
  EXPECT_EQ(r.find(low), &r.handles()[1]);
  EXPECT_TRUE(r.contains(high));
  ASSERT_NE(r.default_handle(), nullptr);
  EXPECT_EQ(r.default_handle()->dest, fallback);
  // None of them counts or finds the default, or anything else.
  for (const routekit::destination<int>* other :
       {static_cast<const routekit::destination<int>*>(fallback),
        static_cast<const routekit::destination<int>*>(nullptr)}) {
    EXPECT_FALSE(r.contains(other));
    EXPECT_EQ(r.find(other), nullptr);
  }

  // A handle copied out shares its destination past removal.
  const routekit::router<int>::destination_handle kept = *r.find(low);
  EXPECT_EQ(*kept.count, 2U);
  ASSERT_TRUE(r.remove_destination(low));
  EXPECT_EQ(log.deleted["low"], 0);
  EXPECT_FALSE(r.contains(low));
}

TEST(SetPriority, RefusesWhatTheRouterDoesNotHoldAndKeepsAnEqualPriority) {
  ledger log;
  routekit::router<int> r;
  routekit::router<int> other;
  const auto* const a = r.add_destination(probe<int>(log, "a"), 1);
  r.add_destination(probe<int>(log, "b"), 1);
  r.add_destination(probe<int>(log, "c"), 1);
  const auto* const fallback = r.set_default_destination(probe<int>(log, "default"));
  const auto* const elsewhere = other.add_destination(probe<int>(log, "elsewhere"), 1);
  const model before = stored(r);

  EXPECT_FALSE(r.set_priority(nullptr, 5));
  EXPECT_FALSE(r.set_priority(fallback, 5));
  EXPECT_FALSE(r.set_priority(elsewhere, 5));
  // Its own priority again: nothing moves, though b and c are equal too.
  EXPECT_TRUE(r.set_priority(a, 1));
  EXPECT_EQ(stored(r), before);

  EXPECT_TRUE(r.set_priority(a, 0));  // down: c, the right child, is no larger than b
  EXPECT_EQ(stored(r), (model{{1, "b"}, {0, "a"}, {1, "c"}}));
  EXPECT_TRUE(r.set_priority(a, 9));  // up past a strictly smaller parent
  EXPECT_EQ(stored(r), (model{{9, "a"}, {1, "b"}, {1, "c"}}));
  EXPECT_TRUE(log.deleted.empty());
}

TEST(Clear, ReleasesTheDefaultThenEveryHandleAndLeavesAUsableRouter) {
  ledger log;
  std::vector<std::string> order;  // the order of the deletions
  routekit::router<int> r;
  r.add_destination(probe<int>(log, "a"), 1);
  r.add_destination(probe<int>(log, "b"), 2);
  r.set_default_destination(probe<int>(log, "default"));
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.default_handle(), nullptr);
  EXPECT_EQ(log.live, 0);
  for (const char* name : {"a", "b", "default"}) EXPECT_EQ(log.deleted[name], 1) << name;

  r.add_destination(probe<int>(log, "again"), 1);
  const int record = 0;
  r.distribute(&record);
  EXPECT_EQ(log.offers, names{"again"});
}

TEST(Moving, TakesEverythingOverAndLeavesAnEmptyUsableRouter) {
  ledger log;
  routekit::router<int> source;
  source.add_destination(probe<int>(log, "a"), 1);
  source.set_default_destination(probe<int>(log, "default"));

  routekit::router<int> moved(std::move(source));
  EXPECT_EQ(stored(moved), (model{{1, "a"}}));
  ASSERT_NE(moved.default_handle(), nullptr);
  // A moved-from router is documented as empty and usable.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(source.empty() && source.default_handle() == nullptr);
  EXPECT_EQ(log.live, 2);

  // Move assignment releases what the target held, and nothing else.
  routekit::router<int> target;
  target.add_destination(probe<int>(log, "old"), 3);
  target = std::move(moved);
  EXPECT_EQ(log.deleted["old"], 1);
  EXPECT_EQ(stored(target), (model{{1, "a"}}));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(moved.empty());
  // Moving a router into itself changes nothing; clang++ warns of it, as a
  // slip, which here it is not.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-move"
#endif
  target = std::move(target);  // NOLINT(clang-diagnostic-self-move): changes nothing
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(stored(target), (model{{1, "a"}}));

  source.add_destination(probe<int>(log, "reused"), 1);
  const int record = 0;
  source.distribute(&record);
  target.distribute(&record);
  EXPECT_EQ(log.offers, (names{"reused", "a", "default"}));
}

TEST(Defaults, ACallableReturningVoidIsAcceptedAsTheDefault) {
  routekit::router<int> r;
  std::vector<int> seen;
  r.add_destination([](const int& n) { return n > 10; }, 1);
  auto* const fallback = r.set_default_destination([&seen](const int& n) { seen.push_back(n); });
  EXPECT_FALSE(fallback->distribute(5));  // declines, as far as anyone asks
  seen.clear();
  for (const int n : {3, 30, 4}) r.distribute(&n);
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

struct base_record {
  int value = 0;
};
struct derived_record : base_record {
  std::string extra;
};

TEST(Positions, LvaluesOfDerivedRecordsAndAnyIteratorAreTaken) {
  routekit::router<base_record> r;
  std::vector<int> seen;
  r.add_destination(
      [&seen](const base_record& rec) {
        seen.push_back(rec.value);
        return true;
      },
      1);
  const std::list<derived_record> records{{{1}, "x"}, {{2}, "y"}};
  for (auto it = records.begin(); it != records.end(); ++it) r.distribute(it);
  const derived_record array[] = {{{3}, "z"}};
  r.distribute(&array[0]);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

  static_assert(routekit::position_of<std::vector<int>::const_iterator, int>);
  static_assert(routekit::position_of<const derived_record*, base_record>);
  static_assert(!routekit::position_of<std::vector<double>::iterator, long>);
  static_assert(!routekit::position_of<int, int>);
  static_assert(!routekit::position_of<std::vector<bool>::iterator, bool>);
  static_assert(!routekit::position_of<const base_record*, derived_record>);
}

// Deletions of the router's clones, as the router appears to them.
struct watcher : routekit::destination<int> {
  const routekit::router<int>* r = nullptr;
  std::vector<std::size_t>* sizes_seen = nullptr;
  watcher(const routekit::router<int>& router, std::vector<std::size_t>& sizes)
      : r(&router), sizes_seen(&sizes) {}
  watcher(const watcher&) = default;
  watcher& operator=(const watcher&) = delete;
  ~watcher() override {
    if (sizes_seen == nullptr) return;
    // A consistent router: every handle it shows holds a live destination.
    for (const auto& h : r->handles()) EXPECT_NE(h.dest, this);
    sizes_seen->push_back(r->size());
  }
  bool distribute(const int&) override { return false; }
};

TEST(Lifetime, DestructorsMeetAConsistentRouter) {
  std::vector<std::size_t> sizes;
  {
    routekit::router<int> r;
    watcher prototype(r, sizes);
    const auto* const first = r.add_destination(prototype, 1);
    r.add_destination(prototype, 2);
    r.add_destination(prototype, 3);
    prototype.sizes_seen = nullptr;  // the prototype itself reports nothing
    ASSERT_TRUE(r.remove_destination(first));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2}));
    r.clear();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 0, 0}));
  }
}

#if defined(__cpp_rtti) || defined(__GXX_RTTI)
struct plain_desk : routekit::destination<int> {
  bool distribute(const int&) override { return false; }
};
struct special_desk : plain_desk {
  bool distribute(const int&) override { return true; }
};

TEST(SlicingDeathTest, RegisteringThroughABaseReferenceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  special_desk special;
  const plain_desk& as_base = special;
  const char* const message =
      "^routekit: registering a \\(anonymous namespace\\)::plain_desk that is really a "
      "\\(anonymous namespace\\)::special_desk would slice it; pass it as its own type\n$";
  EXPECT_DEATH(
      {
        routekit::router<int> r;
        r.add_destination(as_base, 1);
      },
      message);
  EXPECT_DEATH(
      {
        routekit::router<int> r;
        r.set_default_destination(as_base);
      },
      message);

  // Its own type, through a reference of that type, is fine.
  routekit::router<int> r;
  const plain_desk plain;
  const plain_desk& same = plain;
  EXPECT_NE(r.add_destination(same, 1), nullptr);
}
#endif

}  // namespace
