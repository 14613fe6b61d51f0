// SPDX-License-Identifier: MIT
// A shared_router's changes made from inside routings: a destination that a
// routing is in the middle of calling is never deleted under it, whichever
// thread removed it and however many changes follow; routings made while a
// thread ends are known as routings; the states a long routing held back go
// with the next change after it; and a change nested in two batches stops
// with one line instead of waiting for its own lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <routekit/shared_router.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A destination that runs `body` and counts the deletions of its copies,
// so that a test can tell whether the router deleted its clone.
struct watched : routekit::destination<int> {
  watched(std::function<bool(watched&, const int&)> body, std::atomic<int>& deletions)
      : body_(std::move(body)), deletions_(&deletions) {}
  watched(const watched& other)
      : routekit::destination<int>(other),
        body_(other.body_),
        deletions_(other.deletions_),
        copy_(true) {}
  watched& operator=(const watched&) = delete;
  ~watched() override {
    if (copy_) deletions_->fetch_add(1);
  }
  bool distribute(const int& record) override { return body_(*this, record); }

  std::function<bool(watched&, const int&)> body_;
  std::atomic<int>* deletions_;
  bool copy_ = false;
};

// Enough changes for several checks of what may be deleted (one every 64).
void many_changes(routekit::shared_router<int>& r) {
  for (int i = 0; i != 150; ++i) {
    r.remove_destination(r.add_destination([](const int&) { return false; }, 9));
  }
}

// A spin on a flag that another thread sets.
void await(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// A destination that mutes and then removes itself, and goes on changing
// the router inside the same call: the call is under way, so it is not
// deleted, whichever checks those changes make.
TEST(SharedRouterInside, DestinationThatBlocksAndRemovesItselfOutlivesItsCall) {
  std::atomic<int> deletions{0};
  routekit::shared_router<int> r;
  int deleted_inside = -1;
  auto* const self = r.add_destination(watched(
                                           [&](watched& me, const int&) {
                                             EXPECT_TRUE(r.block(&me));
                                             EXPECT_TRUE(r.remove_destination(&me));
                                             many_changes(r);
                                             deleted_inside = me.deletions_->load();
                                             return true;
                                           },
                                           deletions),
                                       5);
  EXPECT_EQ(r.route(1), self);
  EXPECT_EQ(deleted_inside, 0);
  r.wait_for_routings();
  EXPECT_EQ(deletions.load(), 1);
}

// What another thread does to a destination that a routing here is inside:
// the routing's own later changes must not delete it. Another thread
// removes it from outside any routing, or, from inside a routing of the
// same state, removes it, blocks it, or removes it as the default.
enum class done_elsewhere { removed, removed_inside, blocked_inside, default_removed_inside };

class SharedRouterInsideElsewhere : public ::testing::TestWithParam<done_elsewhere> {};

TEST_P(SharedRouterInsideElsewhere, OwnLaterChangesKeepTheDestinationItIsIn) {
  const done_elsewhere how = GetParam();
  const bool as_default = how == done_elsewhere::default_removed_inside;
  std::atomic<int> deletions{0};
  routekit::shared_router<int> r;
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
  std::atomic<int> deleted_inside{-1};
  std::atomic<routekit::destination<int>*> target{nullptr};
  // Record 1 holds its routing inside the destination; record 2 passes it.
  const watched body(
      [&](watched& me, const int& record) {
        if (record != 1) return false;
        if (how == done_elsewhere::removed) {
          EXPECT_TRUE(r.block(&me));
        }
        inside.store(true);
        await(done);
        if (how == done_elsewhere::blocked_inside) {
          EXPECT_TRUE(r.remove_destination(&me));
        }
        many_changes(r);
        deleted_inside.store(me.deletions_->load());
        return true;
      },
      deletions);
  if (as_default) {
    target.store(r.set_default_destination(body));
  } else {
    target.store(r.add_destination(body, 5));
  }
  // Tried after the destination above, on the other thread's routing,
  // which begins later (another router's change has moved the epoch on)
  // and walks the same state; its first change replaces that state, so
  // that the one it retires by the next is not one the first thread walks.
  r.add_destination(
      [&](const int& record) {
        if (record != 2) return false;
        r.add_destination([](const int&) { return false; }, 0);
        switch (how) {
          case done_elsewhere::removed:
            break;
          case done_elsewhere::removed_inside:
            EXPECT_TRUE(r.remove_destination(target.load()));
            break;
          case done_elsewhere::blocked_inside:
            EXPECT_TRUE(r.block(target.load()));
            break;
          case done_elsewhere::default_removed_inside:
            EXPECT_TRUE(r.remove_default_destination());
            break;
        }
        return !as_default;
      },
      as_default ? 6 : 1);
  std::thread holder([&] { r.route(1); });
  await(inside);
  if (how == done_elsewhere::removed) {
    EXPECT_TRUE(r.remove_destination(target.load()));
  } else {
    routekit::shared_router<int> other;
    other.add_destination([](const int&) { return false; }, 1);
    other.add_destination([](const int&) { return false; }, 1);  // retires one: a new epoch
    r.route(2);
  }
  done.store(true);
  holder.join();
  EXPECT_EQ(deleted_inside.load(), 0);
  r.clear();
  r.wait_for_routings();
  EXPECT_EQ(deletions.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, SharedRouterInsideElsewhere,
                         ::testing::Values(done_elsewhere::removed, done_elsewhere::removed_inside,
                                           done_elsewhere::blocked_inside,
                                           done_elsewhere::default_removed_inside));

// Two routers whose routings nest: a destination of one mutes itself and
// routes through the other, whose destination removes it and changes both
// routers often. The outer routing is still inside it: it stays.
TEST(SharedRouterInside, NestedRoutersKeepWhatTheOuterRoutingIsIn) {
  std::atomic<int> deletions{0};
  routekit::shared_router<int> a;
  routekit::shared_router<int> b;
  int deleted_inside = -1;
  routekit::destination<int>* in_a = nullptr;
  in_a = a.add_destination(watched(
                               [&](watched& me, const int& record) {
                                 if (record == 1) {
                                   EXPECT_TRUE(a.block(&me));
                                   b.route(2);
                                   deleted_inside = me.deletions_->load();
                                 }
                                 return true;
                               },
                               deletions),
                           1);
  b.add_destination(
      [&](const int&) {
        EXPECT_TRUE(a.remove_destination(in_a));
        many_changes(a);
        many_changes(b);
        return true;
      },
      1);
  a.route(1);
  EXPECT_EQ(deleted_inside, 0);
  a.wait_for_routings();
  EXPECT_EQ(deletions.load(), 1);
}

// A routing made by a thread-local object's destructor after the thread's
// slot went back: it is a routing like any other, so a destination removed
// inside it is not offered the rest of its record, and wait_for_routings()
// called there stops the program instead of waiting for itself.
struct routes_at_exit {
  std::function<void()> then;
  routes_at_exit() = default;
  routes_at_exit(const routes_at_exit&) = delete;
  routes_at_exit& operator=(const routes_at_exit&) = delete;
  ~routes_at_exit() {
    if (then) then();
  }
};
thread_local routes_at_exit at_exit;

TEST(SharedRouterInside, RoutingFromAnEndingThreadIsOne) {
  routekit::shared_router<int> r;
  std::vector<std::string> offers;
  routekit::destination<int>* later = nullptr;
  r.add_destination(
      [&](const int& record) {
        offers.emplace_back("first");
        if (record == 1) {
          EXPECT_TRUE(r.remove_destination(later));
        }
        return false;
      },
      5);
  later = r.add_destination(
      [&](const int&) {
        offers.emplace_back("later");
        return false;
      },
      1);
  std::thread ending([&] {
    // Built before the thread's first routing, so destroyed after the
    // slot that routing takes has gone back.
    at_exit.then = [&] { r.route(1); };
    r.route(0);
    offers.clear();
  });
  ending.join();
  EXPECT_EQ(offers, std::vector<std::string>{"first"});
}

TEST(SharedRouterInsideDeathTest, WaitFromAnEndingThreadsRoutingStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        routekit::shared_router<int> r;
        r.add_destination(
            [&](const int& record) {
              if (record == 1) r.wait_for_routings();
              return true;
            },
            1);
        std::thread ending([&] {
          at_exit.then = [&] { r.route(1); };
          r.route(0);
        });
        ending.join();
      },
      "wait_for_routings\\(\\) called inside a routing would wait for itself");
}

// A change of a router whose batch is under way on this thread further
// out, beyond a batch of another router: its lock is held, so the change
// stops the program with one line instead of waiting for it.
TEST(SharedRouterInsideDeathTest, ChangeInsideAnOuterBatchOfItsOwnStops) {
  EXPECT_DEATH(
      {
        routekit::shared_router<int> a;
        routekit::shared_router<int> b;
        a.modify([&](auto&) {
          b.modify([&](auto&) { a.add_destination([](const int&) { return true; }, 1); });
        });
      },
      "a shared_router changed, viewed or waited for inside its own modify");
}

// The states a long routing on another thread held back, one per change
// made meanwhile, are freed by the first change after it ends, not 64
// changes later: the removed destinations they held are deleted then.
TEST(SharedRouterInside, StatesHeldByALongRoutingGoWithTheNextChange) {
  std::atomic<int> deletions{0};
  routekit::shared_router<int> r;
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
  r.add_destination(
      [&](const int&) {
        inside.store(true);
        await(done);
        return true;
      },
      9);
  std::thread holder([&] { r.route(1); });
  await(inside);
  constexpr int removals = 300;
  for (int i = 0; i != removals; ++i) {
    r.remove_destination(
        r.add_destination(watched([](watched&, const int&) { return false; }, deletions), 1));
  }
  EXPECT_EQ(deletions.load(), 0);
  done.store(true);
  holder.join();
  r.add_destination([](const int&) { return false; }, 1);
  EXPECT_EQ(deletions.load(), removals);
}

}  // namespace
