// SPDX-License-Identifier: MIT
// Destinations that change their own router while it offers them a record:
// they add, remove themselves or others, change priorities, install and
// remove the default, clear, route nested records and throw. Every change
// is applied to a plain model too, and after each one the router must look
// exactly like the model; every offer is checked against the routing rules
// (the order at the routing's start, minus what was removed since; the
// default only if it is the one installed at the start). Runs under the
// sanitizers and memcheck with the other router tests, which catch a clone
// deleted while it still runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <routekit/router.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "heap_model.hpp"
#include "probe.hpp"

namespace {

using routekit_test::heap_model;
using routekit_test::ledger;
using routekit_test::stored;

struct thrown {};

// One routing in progress, as the model sees it.
struct model_routing {
  std::vector<std::string> snapshot;  // storage order at its start
  std::size_t next = 0;               // the next entry of the snapshot to offer
  std::optional<std::string> fallback;
  bool default_changed = false;
  std::set<std::string> removed;  // removed since its start
  bool taken = false;
  bool defaulted = false;

  // Skips what was removed since the start; says whether anything is left.
  bool more() {
    while (next < snapshot.size() && removed.contains(snapshot[next])) ++next;
    return next < snapshot.size();
  }
};

template <class Order>
class harness;

// A destination that, when offered a record, runs a random script of
// changes through the harness, then answers at random.
template <class Order>
class scripted : public routekit_test::probe<int> {
 public:
  scripted(harness<Order>& h, ledger& log, std::string name)
      : routekit_test::probe<int>(log, std::move(name)), harness_(&h) {}
  bool distribute(const int& record) override {
    probe<int>::distribute(record);
    return harness_->offered(name(), record);
  }

 private:
  harness<Order>* harness_;
};

// Drives a router of the given order, and the model of that order.
template <class Order>
class harness {
  using model = routekit_test::model_of<Order>;

 public:
  explicit harness(std::uint32_t seed) : random_(seed) {}

  // Routes one record from outside, and checks the state afterwards.
  void route_from_outside() {
    try {
      route(0);
    } catch (const thrown&) {
      ++throws;
    }
    ASSERT_TRUE(routings_.empty());
    check_state();
    for (const auto& h : r_.handles()) ASSERT_EQ(*h.count, 1U);
    if (r_.default_handle() != nullptr) {
      ASSERT_EQ(*r_.default_handle()->count, 1U);
    }
    // Whatever is not registered any more has been deleted, exactly once.
    std::set<std::string> registered;
    for (const auto& entry : model_) registered.insert(entry.second);
    if (fallback_) registered.insert(*fallback_);
    for (const std::string& name : made_) {
      ASSERT_EQ(log_.deleted[name], registered.contains(name) ? 0 : 1) << name;
    }
    ASSERT_EQ(log_.live, static_cast<int>(registered.size()));
  }

  // Called by a scripted destination when the router offers it a record.
  bool offered(const std::string& name, int depth) {
    // By index: a nested routing may grow the vector.
    const std::size_t level = routings_.size() - 1;
    model_routing& routing = routings_[level];
    if (is_default_.contains(name)) {
      EXPECT_FALSE(routing.more()) << name << " got the record before every destination declined";
      EXPECT_FALSE(routing.default_changed) << name;
      EXPECT_EQ(routing.fallback, name);
      routing.defaulted = true;
    } else {
      EXPECT_TRUE(routing.more()) << name << " offered a record past the end";
      if (routing.more()) {
        EXPECT_EQ(routing.snapshot[routing.next], name);
        ++routing.next;
      }
    }
    std::uniform_int_distribution<int> changes(0, 3);
    for (int n = changes(random_); n > 0; --n) change(name, depth);
    std::uniform_int_distribution<int> percent(0, 99);
    if (percent(random_) < 3) throw thrown{};
    const bool answer = percent(random_) < 30;
    if (!is_default_.contains(name)) routings_[level].taken = answer;
    return answer;
  }

  void add(std::uint32_t priority) {
    const std::string name = new_name('d');
    made_.push_back(name);
    clones_[name] = r_.add_destination(scripted<Order>(*this, log_, name), priority);
    model::push(model_, priority, name);
  }

  int throws = 0;
  std::map<std::string, int> done;  // how often each kind of change ran

 private:
  void route(int depth) {
    model_routing started;
    started.snapshot = names();
    started.fallback = fallback_;
    routings_.push_back(std::move(started));
    const int record = depth;
    try {
      r_.distribute(&record);
    } catch (...) {
      routings_.pop_back();
      throw;
    }
    model_routing& routing = routings_.back();
    if (!routing.taken) {
      EXPECT_FALSE(routing.more()) << "a destination was skipped";
      // (An offer to the default was checked when it came: the default
      // may have changed itself since.)
      if (!routing.defaulted) {
        EXPECT_TRUE(!routing.fallback || routing.default_changed) << "the default was skipped";
      }
    }
    routings_.pop_back();
  }

  // A new name: its kind and a number. (Built by appending: g++ 12 warns
  // wrongly about "x" + std::string with the library's assertions on.)
  std::string new_name(char kind) const {
    std::string name(1, kind);
    name += std::to_string(made_.size());
    return name;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> order;
    for (const auto& entry : model_) order.push_back(entry.second);
    return order;
  }

  // A clone by name, or a stranger's object once the clone may have been
  // deleted (its address may belong to a newer clone by now).
  const routekit::destination<int>* pointer_to(const std::string& name) const {
    if (log_.deleted.contains(name) && log_.deleted.at(name) > 0) return &stranger_;
    return clones_.at(name);
  }

  void removed_from_model(const std::string& name) {
    for (model_routing& routing : routings_) routing.removed.insert(name);
  }

  void default_changed() {
    for (model_routing& routing : routings_) routing.default_changed = true;
  }

  std::uint32_t priority() {
    const std::uint32_t drawn[] = {0, 1, 2, 2, 3, 0xFFFFFFFFU};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(drawn) - 1);
    return drawn[pick(random_)];
  }

  std::string any_name() {
    std::uniform_int_distribution<std::size_t> pick(0, made_.size() - 1);
    return made_[pick(random_)];
  }

  std::size_t index_in_model(const std::string& name) const {
    std::size_t i = 0;
    while (i < model_.size() && model_[i].second != name) ++i;
    return i;
  }

  // One change, made from inside `self`'s distribute, on router and model.
  void change(const std::string& self, int depth) {
    std::uniform_int_distribution<int> kind(0, 99);
    const int k = kind(random_);
    if (k < 22) {
      ++done["add"];
      add(priority());
    } else if (k < 44) {
      const std::string name = k < 32 ? self : any_name();
      ++done[name == self ? "remove self" : "remove"];
      const std::size_t i = index_in_model(name);
      const bool held = i < model_.size();
      EXPECT_EQ(r_.remove_destination(pointer_to(name)), held) << name;
      if (held) {
        model::remove(model_, i);
        removed_from_model(name);
      }
    } else if (k < 60) {
      ++done["set_priority"];
      const std::string name = any_name();
      const std::uint32_t p = priority();
      const std::size_t i = index_in_model(name);
      EXPECT_EQ(r_.set_priority(pointer_to(name), p), i < model_.size()) << name;
      if (i < model_.size()) model::set_priority(model_, i, p);
    } else if (k < 70) {
      ++done["set_default_destination"];
      const std::string name = new_name('f');
      made_.push_back(name);
      is_default_.insert(name);
      clones_[name] = r_.set_default_destination(scripted<Order>(*this, log_, name));
      fallback_ = name;
      default_changed();
    } else if (k < 78) {
      ++done["remove_default_destination"];
      EXPECT_EQ(r_.remove_default_destination(), fallback_.has_value());
      if (fallback_) default_changed();
      fallback_.reset();
    } else if (k < 81) {
      ++done["clear"];
      r_.clear();
      for (const auto& entry : model_) removed_from_model(entry.second);
      model_.clear();
      if (fallback_) default_changed();
      fallback_.reset();
    } else if (depth < 3) {
      ++done["nested routing"];
      route(depth + 1);
    }
    // The change has taken effect at once.
    check_state();
    // Its own members are still there to read, whatever it did.
    EXPECT_EQ(dynamic_cast<const routekit_test::probe<int>*>(clones_.at(self))->name(), self);
  }

  void check_state() {
    ASSERT_EQ(stored(r_), model_);
    ASSERT_EQ(r_.size(), model_.size());
    ASSERT_EQ(r_.default_handle() != nullptr, fallback_.has_value());
    if (fallback_) {
      ASSERT_EQ(r_.default_handle()->dest, clones_.at(*fallback_));
    }
    for (const auto& entry : model_) {
      const auto* const found = r_.find(clones_.at(entry.second));
      ASSERT_NE(found, nullptr) << entry.second;
      ASSERT_EQ(found->priority, entry.first);
    }
  }

  std::mt19937 random_;
  ledger log_;
  const routekit_test::probe<int> stranger_{log_, "stranger"};
  std::vector<std::string> made_;
  std::set<std::string> is_default_;
  std::map<std::string, const routekit::destination<int>*> clones_;
  heap_model model_;
  std::optional<std::string> fallback_;
  std::vector<model_routing> routings_;
  // Declared last, so that its clones go before the ledger they report to.
  routekit::router<int, Order> r_;
};

template <class Order>
class Reentrancy : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(Reentrancy, orders);

TYPED_TEST(Reentrancy, ChangesFromInsideDestinationsMatchTheModel) {
  std::map<std::string, int> done;
  int throws = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    harness<TypeParam> h(seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> start(0, 6);
    for (int n = start(random); n > 0; --n) h.add(static_cast<std::uint32_t>(n % 3));
    for (int record = 0; record < 12; ++record) {
      h.route_from_outside();
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
    for (const auto& [what, times] : h.done) done[what] += times;
    throws += h.throws;
  }
  // Every kind of change was made many times over.
  for (const char* what :
       {"add", "remove self", "remove", "set_priority", "set_default_destination",
        "remove_default_destination", "clear", "nested routing"}) {
    EXPECT_GT(done[what], 30) << what;
    std::cout << what << ": " << done[what] << '\n';
  }
  EXPECT_GT(throws, 10);
}

}  // namespace
