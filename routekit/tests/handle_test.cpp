// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <routekit/router.hpp>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using handle = routekit::router<int>::destination_handle;

// A fresh destination on the free store, counted by `log`.
routekit::destination<int>* make(ledger& log, const std::string& name) {
  const probe<int> prototype(log, name);
  return new probe<int>(prototype);
}

TEST(DestinationHandle, CopiesShareOneCountAndTheLastReleaseDeletes) {
  ledger log;
  {
    handle first(make(log, "a"), 7);
    EXPECT_EQ(*first.count, 1U);
    EXPECT_EQ(first.priority, 7U);
    {
      const handle second(first);
      EXPECT_EQ(second.dest, first.dest);
      EXPECT_EQ(second.count, first.count);
      EXPECT_EQ(second.priority, 7U);
      EXPECT_EQ(*first.count, 2U);
    }
    EXPECT_EQ(*first.count, 1U);
    EXPECT_EQ(log.live, 1);
    EXPECT_EQ(log.deleted["a"], 0);
  }
  EXPECT_EQ(log.live, 0);
  EXPECT_EQ(log.deleted["a"], 1);
}

TEST(DestinationHandle, AssignmentMovesTheShareFromOldToNew) {
  ledger log;
  handle target(make(log, "old"), 1);
  {
    const handle source(make(log, "new"), 2);
    target = source;
    EXPECT_EQ(log.deleted["old"], 1);  // target held its only share
    EXPECT_EQ(target.dest, source.dest);
    EXPECT_EQ(target.count, source.count);
    EXPECT_EQ(target.priority, 2U);
    EXPECT_EQ(*source.count, 2U);
  }
  EXPECT_EQ(*target.count, 1U);
  EXPECT_EQ(log.deleted["new"], 0);
  target.destroy();
  EXPECT_EQ(log.deleted["new"], 1);
}

TEST(DestinationHandle, AssignmentBetweenSharersKeepsTheCount) {
  ledger log;
  handle a(make(log, "a"), 1);
  handle b(a);
  a = b;
  EXPECT_EQ(*a.count, 2U);
  EXPECT_EQ(log.live, 1);
}

TEST(DestinationHandle, SelfAssignmentChangesNothing) {
  ledger log;
  handle only(make(log, "a"), 3);
  routekit::destination<int>* const dest = only.dest;
  std::size_t* const count = only.count;
  handle& alias = only;  // sidesteps the self-assignment warning
  only = alias;
  EXPECT_EQ(only.dest, dest);
  EXPECT_EQ(only.count, count);
  EXPECT_EQ(*only.count, 1U);
  EXPECT_EQ(only.priority, 3U);
  EXPECT_EQ(log.live, 1);
  EXPECT_EQ(log.deleted["a"], 0);
}

TEST(DestinationHandle, NullDestinationFreesOnlyItsCounter) {
  handle empty(nullptr, 5);
  ASSERT_NE(empty.count, nullptr);
  EXPECT_EQ(*empty.count, 1U);
  {
    const handle copy(empty);
    EXPECT_EQ(*empty.count, 2U);
  }
  empty.destroy();  // the counter goes; leak checkers would report otherwise
  EXPECT_EQ(empty.count, nullptr);
}

TEST(DestinationHandle, ReleasingTwiceReleasesOnce) {
  ledger log;
  handle keeper(make(log, "a"), 1);
  {
    handle extra(keeper);
    extra.destroy();
    extra.destroy();
    EXPECT_EQ(*keeper.count, 1U);
  }  // and the destructor after destroy() releases nothing more
  EXPECT_EQ(*keeper.count, 1U);
  EXPECT_EQ(log.deleted["a"], 0);
  keeper.destroy();
  EXPECT_EQ(log.deleted["a"], 1);
}

TEST(DestinationHandle, DestroyEmptiesTheHandle) {
  ledger log;
  handle only(make(log, "a"), 4);
  only.destroy();
  EXPECT_EQ(only.dest, nullptr);
  EXPECT_EQ(only.count, nullptr);
  EXPECT_EQ(log.deleted["a"], 1);
  only.destroy();  // harmless, and so is the destructor after it
  EXPECT_EQ(only.dest, nullptr);
  EXPECT_EQ(log.deleted["a"], 1);

  // A shared handle, destroyed, lets go of the destination too.
  handle keeper(make(log, "b"), 1);
  handle sharer(keeper);
  sharer.destroy();
  EXPECT_EQ(sharer.dest, nullptr);
  EXPECT_EQ(sharer.count, nullptr);
  EXPECT_EQ(*keeper.count, 1U);
}

TEST(DestinationHandle, EmptiedHandleCanBeCopiedAndAssigned) {
  ledger log;
  handle emptied(make(log, "gone"), 2);
  emptied.destroy();

  // Copying an emptied handle gives another empty one and frees nothing.
  {
    const handle copy(emptied);
    EXPECT_EQ(copy.dest, nullptr);
    EXPECT_EQ(copy.count, nullptr);
  }
  // Assigning it empties the target, releasing the target's share.
  handle target(make(log, "target"), 3);
  target = emptied;
  EXPECT_EQ(target.dest, nullptr);
  EXPECT_EQ(target.count, nullptr);
  EXPECT_EQ(log.deleted["target"], 1);

  // Assigning to an emptied handle makes it share again.
  const handle live(make(log, "live"), 5);
  target = live;
  EXPECT_EQ(target.dest, live.dest);
  EXPECT_EQ(target.count, live.count);
  EXPECT_EQ(*live.count, 2U);
  // An emptied handle assigned to itself stays empty.
  handle& alias = emptied;
  emptied = alias;
  EXPECT_EQ(emptied.count, nullptr);

  EXPECT_EQ(log.deleted["gone"], 1);
  EXPECT_EQ(log.live, 1);  // "live", shared by two handles
}

TEST(DestinationHandle, OrdersByPriorityOnly) {
  const handle low(nullptr, 1);
  const handle high(nullptr, 0xFFFFFFFFU);
  const handle also_low(nullptr, 1);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_FALSE(low < also_low);
  EXPECT_FALSE(also_low < low);
}

}  // namespace
