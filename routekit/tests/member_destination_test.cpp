// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <memory>
#include <routekit/dispatcher.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <string>
#include <variant>
#include <vector>

// Named, not anonymous: the types here are template arguments of the
// fixed_member form, which GCC warns about when they have internal linkage.
namespace routekit_member_tests {

struct key {
  int code;
};

// What every window's members saw, across windows and their deaths.
using seen = std::vector<std::string>;

struct window {
  explicit window(seen& s) : log(&s) {}
  virtual ~window() = default;
  window(const window&) = delete;
  window& operator=(const window&) = delete;

  bool on_key(const key& k) {
    ++calls;
    return log->push_back("key " + std::to_string(k.code)), k.code > 0;
  }
  bool peek(const key& k) const noexcept { return log->push_back("peek"), k.code == 7; }
  int count(const key& k) { return ++calls, log->push_back("count"), k.code; }  // converts to bool
  bool pick(const key&) { return ++calls, log->push_back("pick key"), true; }
  bool pick(const int&) { return ++calls, log->push_back("pick int"), true; }
  virtual bool on_virtual(const key&) { return log->push_back("window"), true; }

  seen* log;
  int calls = 0;
};

struct framed_window : window {
  using window::window;
  bool on_virtual(const key&) override { return log->push_back("framed"), true; }
};

template <class Router>
class MemberDestinations : public ::testing::Test {};
using routers = ::testing::Types<routekit::router<key, routekit::priority_order>,
                                 routekit::shared_router<key, routekit::priority_order>>;
TYPED_TEST_SUITE(MemberDestinations, routers);

// Every kind of member the routers take, each called on its object: plain,
// const noexcept, a result that converts to bool, an overload picked by a
// cast, a virtual one through a base pointer, and the template form.
TYPED_TEST(MemberDestinations, AMemberIsCalledOnItsObject) {
  TypeParam r;
  seen log;
  window w(log);
  framed_window framed(log);
  auto* on_key = r.add_destination(&window::on_key, &w, 6);
  const routekit::destination<key>* declining[] = {
      r.add_destination(&window::peek, &w, 5), r.add_destination(&window::count, &w, 4),
      r.add_destination(static_cast<bool (window::*)(const key&)>(&window::pick), &w, 3)};
  r.add_destination(&window::on_virtual, static_cast<window*>(&framed), 2);
  r.template add_destination<&window::on_key>(&w, 1);

  EXPECT_EQ(r.route(key{1}), on_key);
  EXPECT_EQ(log, seen{"key 1"});
  log.clear();
  EXPECT_NE(r.route(key{0}), nullptr);  // declined by the first three
  EXPECT_EQ(log, (seen{"key 0", "peek", "count", "pick key"}));
  log.clear();
  ASSERT_TRUE(r.remove_destination(on_key));
  for (const auto* clone : declining) ASSERT_TRUE(r.remove_destination(clone));
  EXPECT_NE(r.route(key{0}), nullptr);
  EXPECT_EQ(log, seen{"framed"});

  // The clone serves a scoped registration as any other does.
  {
    const routekit::scoped_registration registration(r, r.add_destination(&window::peek, &w, 9));
    EXPECT_EQ(r.size(), 3U);
  }
  EXPECT_EQ(r.size(), 2U);
}

// Bound to an owner, the member is tracked: once the owner has died it is
// never called, and the destination goes at remove_expired(). The owner
// may be of a class derived from the member's.
TYPED_TEST(MemberDestinations, AMemberTrackedToItsOwnerIsNeverCalledOnceItDied) {
  TypeParam r;
  seen log;
  auto owner = std::make_shared<framed_window>(log);
  r.add_destination(&window::on_key, owner, 2);
  r.add_destination(&window::on_virtual, std::shared_ptr<window>(owner), 1);
  EXPECT_NE(r.route(key{3}), nullptr);
  EXPECT_EQ(log, seen{"key 3"});
  owner.reset();
  log.clear();
  EXPECT_EQ(r.route(key{3}), nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(r.remove_expired(), 2U);
  EXPECT_TRUE(r.empty());
}

// A dispatcher tells the record type from the member's parameter.
TEST(MemberDestination, ADispatcherRoutesToAMemberOfItsRecordType) {
  routekit::shared_dispatcher<std::variant<key, int>> d;
  seen log;
  auto w = std::make_shared<window>(log);
  d.add_destination(&window::on_key, w.get(), 1);
  d.add_destination(static_cast<bool (window::*)(const int&)>(&window::pick), w, 1);
  d.add_destination<&window::peek>(w.get(), 0);
  EXPECT_TRUE(d.route(std::variant<key, int>(key{2})));
  EXPECT_TRUE(d.route(std::variant<key, int>(5)));
  EXPECT_EQ(log, (seen{"key 2", "pick int"}));
  EXPECT_EQ(d.router_for<key>().size(), 2U);
}

// A member bound to no object stops the program at once, in every build.
TEST(MemberDestinationDeathTest, ANullObjectStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  routekit::router<key> r;
  window* none = nullptr;
  EXPECT_DEATH(r.add_destination(&window::on_key, none, 1),
               "^routekit: add_destination binds a member function to a null object\n$");
}

}  // namespace routekit_member_tests
