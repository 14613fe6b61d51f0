// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {
namespace dispatcher_tests {

struct key {
  char code;
};
struct mouse {
  int x;
};
struct resize {
  int width;
};
using event = std::variant<key, mouse, resize>;

// What the destinations saw, in the order they saw it, one line each.
using seen = std::vector<std::string>;

// A destination type of its own for keys: the type served is deduced from
// its base.
struct key_logger : routekit::destination<key> {
  explicit key_logger(seen& s) : log(&s) {}
  bool distribute(const key& k) override {
    return log->push_back(std::string("key ") + k.code), true;
  }
  seen* log;
};

template <class Dispatcher>
class Dispatchers : public ::testing::Test {};
using both = ::testing::Types<routekit::dispatcher<event>, routekit::shared_dispatcher<event>>;
TYPED_TEST_SUITE(Dispatchers, both);

// Each record goes through its own type's router only, whichever way its
// destinations were added, and route says who took it.
TYPED_TEST(Dispatchers, RouteEachRecordThroughItsOwnTypesRouter) {
  TypeParam d;
  seen log;
  auto* keys = d.add_destination(key_logger(log), 1);
  auto* clicks = d.add_destination(
      [&log](const mouse& m) {
        log.push_back("mouse " + std::to_string(m.x));
        return m.x > 0;
      },
      2);
  d.template add_destination<resize>(
      [&log](const auto& r) {
        log.push_back("resize " + std::to_string(r.width));
        return true;
      },
      3);
  auto owner = std::make_shared<int>(0);
  d.add_tracked_destination(
      owner, [&log](mouse m) { return log.push_back("tracked " + std::to_string(m.x)), true; }, 1);
  EXPECT_EQ(d.size(), 4U);

  EXPECT_EQ(d.route(key{'q'}), keys);
  EXPECT_EQ(d.route(mouse{5}), clicks);
  EXPECT_TRUE(d.route(event(resize{640})));
  EXPECT_TRUE(d.route(event(mouse{-1})));  // declined, then the tracked one
  const std::vector<event> events{key{'a'}, resize{800}};
  d.distribute(events.begin(), events.end());
  const std::vector<key> keys_pressed{key{'z'}};
  d.distribute(keys_pressed.begin());
  EXPECT_EQ(log, (seen{"key q", "mouse 5", "resize 640", "mouse -1", "tracked -1", "key a",
                       "resize 800", "key z"}));

  // A type with no destination drops what it is given.
  log.clear();
  d.template router_for<resize>().clear();
  EXPECT_FALSE(d.route(event(resize{1})));
  EXPECT_TRUE(log.empty());

  // A default per type, through its router.
  d.template router_for<resize>().set_default_destination(
      [&log](const resize&) { return log.push_back("default resize"), true; });
  EXPECT_TRUE(d.route(event(resize{2})));
  EXPECT_EQ(log, seen{"default resize"});

  owner.reset();
  EXPECT_EQ(d.remove_expired(), 1U);
  EXPECT_EQ(d.size(), 2U);
  d.clear();
  EXPECT_TRUE(d.empty());
}

// An alternative whose construction throws, and which is not trivially
// copyable, so that a variant can be left holding nothing.
struct fragile {
  explicit fragile(int) { throw std::runtime_error("not built"); }
  std::string name;
};

// A valueless variant is dropped: no router is offered it.
TEST(Dispatcher, AValuelessVariantIsDropped) {
  routekit::dispatcher<std::variant<key, fragile>> d;
  int offered = 0;
  d.add_destination([&offered](const key&) { return ++offered, true; }, 1);
  d.add_destination([&offered](const fragile&) { return ++offered, true; }, 1);
  std::variant<key, fragile> valueless = key{'x'};
  EXPECT_THROW(valueless.emplace<fragile>(1), std::runtime_error);
  ASSERT_TRUE(valueless.valueless_by_exception());
  EXPECT_FALSE(d.route(valueless));
  EXPECT_EQ(offered, 0);
}

// Past 16 types the index is looked up in runs of 16: each record still
// reaches its own type's router, the last one's too.
template <int I>
struct numbered {
  int value;
};
template <int... I>
using numbered_variant = std::variant<numbered<I>...>;
TEST(Dispatcher, ManyTypesEachReachTheirOwnRouter) {
  using many = numbered_variant<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17>;
  routekit::dispatcher<many> d;
  std::vector<int> seen_by;
  d.add_destination([&](const numbered<0>& n) { return seen_by.push_back(n.value), true; }, 1);
  d.add_destination([&](const numbered<15>& n) { return seen_by.push_back(100 + n.value), true; },
                    1);
  d.add_destination([&](const numbered<16>& n) { return seen_by.push_back(200 + n.value), true; },
                    1);
  d.add_destination([&](const numbered<17>& n) { return seen_by.push_back(300 + n.value), true; },
                    1);
  EXPECT_TRUE(d.route(many(numbered<17>{1})));
  EXPECT_TRUE(d.route(many(numbered<16>{2})));
  EXPECT_TRUE(d.route(many(numbered<15>{3})));
  EXPECT_TRUE(d.route(many(numbered<0>{4})));
  EXPECT_FALSE(d.route(many(numbered<9>{5})));
  EXPECT_EQ(seen_by, (std::vector<int>{301, 202, 103, 4}));
}

// A destination of one type changes and routes through another type's
// router from inside its call, under that router's rules.
TYPED_TEST(Dispatchers, ADestinationChangesAndRoutesAnotherTypesRouter) {
  TypeParam d;
  seen log;
  d.add_destination(
      [&](const key& k) {
        d.add_destination(
            [&log](const mouse& m) { return log.push_back("mouse " + std::to_string(m.x)), true; },
            1);
        return d.route(mouse{k.code}) != nullptr;
      },
      1);
  EXPECT_TRUE(d.route(event(key{7})));
  EXPECT_EQ(log, seen{"mouse 7"});
  EXPECT_EQ(d.template router_for<mouse>().size(), 1U);
}

// A queue of the variant, delivered through a dispatcher, keeps one order
// across the types: each record comes out where it was posted.
TYPED_TEST(Dispatchers, AQueueDeliversEveryTypeInOnePostingOrder) {
  TypeParam d;
  seen log;
  d.add_destination(
      [&log](const key& k) { return log.push_back(std::string("key ") + k.code), true; }, 1);
  d.add_destination(
      [&log](const mouse& m) { return log.push_back("mouse " + std::to_string(m.x)), true; }, 1);
  d.add_destination(
      [&log](const resize& r) { return log.push_back("resize " + std::to_string(r.width)), true; },
      1);
  routekit::record_queue<event> q;
  EXPECT_TRUE(q.post(key{'a'}));
  EXPECT_TRUE(q.post(mouse{1}));
  EXPECT_TRUE(q.post(key{'b'}));
  EXPECT_TRUE(q.post(resize{3}));
  EXPECT_TRUE(q.post(mouse{2}));
  EXPECT_EQ(q.deliver(d), 5U);
  EXPECT_EQ(log, (seen{"key a", "mouse 1", "key b", "resize 3", "mouse 2"}));
}

}  // namespace dispatcher_tests
}  // namespace
