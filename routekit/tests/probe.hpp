// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_PROBE_HPP
#define ROUTEKIT_TESTS_PROBE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <routekit/router.hpp>
#include <string>
#include <utility>
#include <vector>

namespace routekit_test {

// What the probes of one test saw: the offers they received, in order, and
// how many copies of each are alive or were deleted. Only copies count, so a
// test's own probe objects never blur the router's bookkeeping.
struct ledger {
  std::vector<std::string> offers;
  std::map<std::string, int> deleted;
  int live = 0;
};

// A destination that records every offer and accepts what its predicate
// accepts. Copies and moves of it both count as copies.
template <class T>
class probe : public routekit::destination<T> {
 public:
  probe(
      ledger& log, std::string name,
      std::function<bool(const T&)> accepts = [](const T&) { return false; })
      : log_(&log), name_(std::move(name)), accepts_(std::move(accepts)) {}

  probe(const probe& other)
      : routekit::destination<T>(other),
        log_(other.log_),
        name_(other.name_),
        accepts_(other.accepts_),
        copy_(true) {
    ++log_->live;
  }
  probe(probe&& other) noexcept
      : routekit::destination<T>(std::move(other)),
        log_(other.log_),
        name_(std::move(other.name_)),
        accepts_(std::move(other.accepts_)),
        copy_(true) {
    ++log_->live;
  }
  probe& operator=(const probe&) = delete;
  probe& operator=(probe&&) = delete;

  ~probe() override {
    if (copy_) {
      --log_->live;
      ++log_->deleted[name_];
    }
  }

  const std::string& name() const { return name_; }

  bool distribute(const T& record) override {
    log_->offers.push_back(name_);
    return accepts_(record);
  }

 private:
  ledger* log_;
  std::string name_;
  std::function<bool(const T&)> accepts_;
  bool copy_ = false;
};

// A router of probes as (priority, name) pairs, in storage order.
using stored_heap = std::vector<std::pair<std::uint32_t, std::string>>;

template <class T, class Order>
stored_heap stored(const routekit::router<T, Order>& r) {
  stored_heap heap;
  for (const auto& h : r.handles()) {
    heap.emplace_back(h.priority, dynamic_cast<const probe<T>&>(*h.dest).name());
  }
  return heap;
}

// A destination that always lives at one address, so that a later clone
// takes the place of an earlier one (one at a time).
struct pinned : routekit::destination<int> {
  alignas(std::max_align_t) static inline unsigned char place[64];
  static inline bool taken = false;
  static void* operator new(std::size_t size) {
    if (taken || size > sizeof place) throw std::bad_alloc();
    taken = true;
    return place;
  }
  static void operator delete(void* /*p*/) noexcept { taken = false; }
  bool distribute(const int& /*record*/) override { return true; }
};

}  // namespace routekit_test

#endif  // ROUTEKIT_TESTS_PROBE_HPP
