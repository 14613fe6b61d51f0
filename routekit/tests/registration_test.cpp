// SPDX-License-Identifier: MIT
// The ways a destination gets into a router: copied or moved, as a
// destination type or as a callable, and the clone that comes back.

#include <gtest/gtest.h>

#include <memory>
#include <routekit/router.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;

struct tally {
  int copies = 0;
  int moves = 0;
};

// A destination that counts how often it is copied and moved.
class counted_destination : public routekit::destination<int> {
 public:
  explicit counted_destination(tally& t) : tally_(&t) {}
  counted_destination(const counted_destination& other)
      : routekit::destination<int>(other), tally_(other.tally_) {
    ++tally_->copies;
  }
  counted_destination(counted_destination&& other) noexcept : tally_(other.tally_) {
    ++tally_->moves;
  }
  counted_destination& operator=(const counted_destination&) = delete;
  counted_destination& operator=(counted_destination&&) = delete;
  ~counted_destination() override = default;
  bool distribute(const int&) override { return true; }

 private:
  tally* tally_;
};

// A function object that counts the same.
class counted_callable {
 public:
  explicit counted_callable(tally& t) : tally_(&t) {}
  counted_callable(const counted_callable& other) : tally_(other.tally_) { ++tally_->copies; }
  counted_callable(counted_callable&& other) noexcept : tally_(other.tally_) { ++tally_->moves; }
  counted_callable& operator=(const counted_callable&) = delete;
  counted_callable& operator=(counted_callable&&) = delete;
  ~counted_callable() = default;
  bool operator()(const int&) const { return true; }

 private:
  tally* tally_;
};

enum class way { lvalue, const_lvalue, rvalue };

// Registers a fresh `Object` passed the given way, as a destination or as
// the default, and returns how often it was copied and moved.
template <class Object>
tally register_once(way how, bool as_default) {
  tally t;
  routekit::router<int> r;
  Object object(t);
  const Object& const_object = object;
  const auto add = [&](auto&& argument) {
    if (as_default) {
      r.set_default_destination(std::forward<decltype(argument)>(argument));
    } else {
      r.add_destination(std::forward<decltype(argument)>(argument), 1);
    }
  };
  switch (how) {
    case way::lvalue:
      add(object);
      break;
    case way::const_lvalue:
      add(const_object);
      break;
    case way::rvalue:
      add(std::move(object));
      break;
  }
  return t;
}

TEST(Registration, CopiesAnLvalueOnceAndMovesAnRvalueOnce) {
  struct count_case {
    way how;
    int copies;
    int moves;
  };
  const count_case cases[] = {{way::lvalue, 1, 0}, {way::const_lvalue, 1, 0}, {way::rvalue, 0, 1}};
  for (const count_case& c : cases) {
    for (const bool as_default : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "way " << static_cast<int>(c.how)
                                        << (as_default ? ", default" : ", destination"));
      const tally by_destination = register_once<counted_destination>(c.how, as_default);
      EXPECT_EQ(by_destination.copies, c.copies);
      EXPECT_EQ(by_destination.moves, c.moves);
      const tally by_callable = register_once<counted_callable>(c.how, as_default);
      EXPECT_EQ(by_callable.copies, c.copies);
      EXPECT_EQ(by_callable.moves, c.moves);
    }
  }
}

// Holds what it takes by unique_ptr, so it can only be moved.
class owning_destination : public routekit::destination<int> {
 public:
  explicit owning_destination(std::unique_ptr<std::vector<int>> taken) : taken_(std::move(taken)) {}
  bool distribute(const int& n) override {
    taken_->push_back(n);
    return true;
  }
  const std::vector<int>& taken() const { return *taken_; }

 private:
  std::unique_ptr<std::vector<int>> taken_;
};

TEST(Registration, AcceptsAMoveOnlyDestinationAsAnRvalue) {
  auto storage = std::make_unique<std::vector<int>>();
  const std::vector<int>* const stored = storage.get();
  routekit::router<int> r;
  owning_destination* const clone = r.add_destination(owning_destination(std::move(storage)), 1);
  ASSERT_EQ(clone, r.handles()[0].dest);
  EXPECT_EQ(&clone->taken(), stored);  // moved in, not reallocated

  const int records[] = {4, 5};
  r.distribute(&records[0]);
  r.distribute(&records[1]);
  EXPECT_EQ(clone->taken(), (std::vector<int>{4, 5}));

  auto* const fallback =
      r.set_default_destination(owning_destination(std::make_unique<std::vector<int>>()));
  EXPECT_EQ(fallback, r.default_handle()->dest);
}

int sevens_taken = 0;

bool take_sevens(const int& n) {
  if (n != 7) return false;
  ++sevens_taken;
  return true;
}

// Counts the records it takes and keeps the count between them.
struct counting_taker {
  int taken = 0;
  bool operator()(const int&) { return ++taken > 0; }
};

TEST(Registration, TakesEveryKindOfCallableAsADestination) {
  routekit::router<int> r;
  int captured_total = 0;
  auto* const plain = r.add_destination([](const int& n) { return n == 1; }, 5);
  auto* const capturing = r.add_destination(
      [&captured_total](const int& n) {
        captured_total += n;
        return n == 2;
      },
      4);
  auto* const keeping = r.add_destination(  // takes the second record it sees
      [seen = 0](const int&) mutable { return ++seen == 2; }, 3);
  auto* const by_function = r.add_destination(take_sevens, 2);
  auto* const by_pointer = r.add_destination(&take_sevens, 1);  // the same, twice
  auto* const object = r.add_destination(counting_taker{}, 0);

  // Each clone is an adapter over the callable's own type.
  static_assert(std::is_same_v<decltype(by_function),
                               routekit::callable_destination<int, bool (*)(const int&)>* const>);
  static_assert(
      std::is_same_v<decltype(object), routekit::callable_destination<int, counting_taker>* const>);
  // Equal priorities, strictly decreasing in insertion order: stored as added.
  const routekit::destination<int>* const in_order[] = {plain,       capturing,  keeping,
                                                        by_function, by_pointer, object};
  ASSERT_EQ(r.handles().size(), std::size(in_order));
  for (std::size_t k = 0; k < std::size(in_order); ++k) {
    EXPECT_EQ(r.handles()[k].dest, in_order[k]) << k;
  }

  sevens_taken = 0;
  const std::vector<int> records{1, 2, 3, 7, 9, 9, 7};
  for (auto it = records.begin(); it != records.end(); ++it) r.distribute(it);
  EXPECT_EQ(captured_total, 2 + 3 + 7 + 9 + 9 + 7);  // every record but the first
  EXPECT_EQ(object->function().taken, 3);            // 3 and the two nines
  EXPECT_EQ(sevens_taken, 1);                        // the first 7 went to the second-record taker
  EXPECT_EQ(by_function->function(), &take_sevens);
}

TEST(Registration, TakesEveryKindOfCallableAsTheDefault) {
  std::vector<int> captured;
  int remembered = 0;
  const std::vector<int> records{1, 2};
  const auto route = [&records](routekit::router<int>& r) {
    for (auto it = records.begin(); it != records.end(); ++it) r.distribute(it);
  };
  {
    routekit::router<int> r;
    auto* const installed = r.set_default_destination([&captured](const int& n) {
      captured.push_back(n);
      return false;  // ignored, as every default's answer is
    });
    EXPECT_EQ(installed, r.default_handle()->dest);
    route(r);
    EXPECT_EQ(captured, records);
  }
  {
    routekit::router<int> r;
    auto* const installed = r.set_default_destination(counting_taker{});
    route(r);
    EXPECT_EQ(installed->function().taken, 2);
    // A function pointer replaces it; its result need only convert to bool.
    r.set_default_destination(+[](const int& n) { return n; });
    EXPECT_FALSE(r.default_handle()->dest->distribute(0));
    EXPECT_TRUE(r.default_handle()->dest->distribute(3));
  }
  {
    routekit::router<int> r;
    r.set_default_destination([&remembered, last = 0](const int& n) mutable {
      remembered = last;  // what the previous call left behind
      last = n;
      return true;
    });
    route(r);
    EXPECT_EQ(remembered, 1);
  }
}

// Both a destination type and a callable: it is registered as the former.
struct callable_destination_type : routekit::destination<int> {
  bool distribute(const int&) override { return true; }
  bool operator()(const int&) const { return false; }
};

TEST(Registration, ReturnsTheRouterOwnClone) {
  {
    routekit::router<int> r;
    callable_destination_type* const clone = r.add_destination(callable_destination_type{}, 1);
    const int record = 0;
    EXPECT_TRUE(r.handles()[0].dest->distribute(record));  // its distribute, not operator()
    EXPECT_EQ(r.handles()[0].dest, clone);
  }

  ledger log;
  routekit::router<int> r;
  probe<int> mine(log, "mine");
  probe<int>* const first = r.add_destination(mine, 1);
  probe<int>* const second = r.add_destination(probe<int>(log, "second"), 2);
  EXPECT_NE(first, &mine);
  EXPECT_EQ(first->name(), "mine");
  EXPECT_EQ(r.handles()[0].dest, second);  // the higher priority moved up
  EXPECT_EQ(r.handles()[1].dest, first);

  probe<int>* const fallback = r.set_default_destination(mine);
  EXPECT_EQ(r.default_handle()->dest, fallback);
  EXPECT_EQ(log.live, 3);
}

}  // namespace
