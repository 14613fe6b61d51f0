// SPDX-License-Identifier: MIT
// Removing destinations and the default: the refusals, and clones that
// outlive their removal. The heap repair is checked against a model in
// heap_model_test.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <routekit/router.hpp>
#include <string>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;
using routekit_test::stored;
using handle = routekit::router<int>::destination_handle;

using model = routekit_test::stored_heap;

TEST(Removal, RefusesWhatTheRouterDoesNotHold) {
  ledger log;
  routekit::router<int> r;
  routekit::router<int> other;
  r.add_destination(probe<int>(log, "a"), 2);
  r.add_destination(probe<int>(log, "b"), 1);
  const probe<int> mine(log, "mine");
  const probe<int>* const elsewhere = other.add_destination(mine, 1);
  const model before = stored(r);

  EXPECT_FALSE(r.remove_destination(nullptr));
  EXPECT_FALSE(r.remove_destination(&mine));      // the caller's own object
  EXPECT_FALSE(r.remove_destination(elsewhere));  // another router's clone
  EXPECT_EQ(stored(r), before);
  EXPECT_EQ(log.live, 3);
  EXPECT_TRUE(log.deleted.empty());

  routekit::router<int> empty;
  EXPECT_FALSE(empty.remove_destination(elsewhere));
}

TEST(Removal, RemovedCloneLivesOnWhileAUserHandleSharesIt) {
  ledger log;
  routekit::router<int> r;
  r.add_destination(probe<int>(log, "stays"), 1);
  const probe<int>* const clone = r.add_destination(probe<int>(log, "kept"), 2);
  {
    const handle kept = r.handles()[0];
    ASSERT_EQ(kept.dest, clone);
    EXPECT_TRUE(r.remove_destination(clone));
    EXPECT_EQ(*kept.count, 1U);
    EXPECT_EQ(log.deleted["kept"], 0);
    EXPECT_EQ(stored(r), (model{{1, "stays"}}));

    // Already removed: refused, though the clone still lives.
    EXPECT_FALSE(r.remove_destination(clone));
    EXPECT_EQ(*kept.count, 1U);

    // And the router no longer offers it anything.
    log.offers.clear();
    const int record = 0;
    r.distribute(&record);
    EXPECT_EQ(log.offers, std::vector<std::string>{"stays"});
  }
  EXPECT_EQ(log.deleted["kept"], 1);
  EXPECT_EQ(log.live, 1);
}

TEST(Removal, RemoveDefaultDestinationSaysWhetherThereWasOne) {
  ledger log;
  routekit::router<int> r;
  EXPECT_FALSE(r.remove_default_destination());

  r.set_default_destination(probe<int>(log, "first"));
  EXPECT_TRUE(r.remove_default_destination());
  EXPECT_EQ(r.default_handle(), nullptr);
  EXPECT_EQ(log.deleted["first"], 1);
  EXPECT_FALSE(r.remove_default_destination());

  r.set_default_destination(probe<int>(log, "second"));
  {
    const handle kept = *r.default_handle();
    EXPECT_TRUE(r.remove_default_destination());
    EXPECT_EQ(*kept.count, 1U);
    EXPECT_EQ(log.deleted["second"], 0);
    // With no default left, a record nobody takes goes nowhere.
    log.offers.clear();
    const int record = 0;
    r.distribute(&record);
    EXPECT_TRUE(log.offers.empty());
  }
  EXPECT_EQ(log.deleted["second"], 1);
  EXPECT_EQ(log.live, 0);
}

}  // namespace
