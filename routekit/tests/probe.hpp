#ifndef ROUTEKIT_TESTS_PROBE_HPP
#define ROUTEKIT_TESTS_PROBE_HPP

#include <functional>
#include <map>
#include <routekit/destination.hpp>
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
// accepts.
template <class T>
class probe : public routekit::destination<T> {
 public:
  probe(ledger& log, std::string name,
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
  probe& operator=(const probe&) = delete;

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

}  // namespace routekit_test

#endif  // ROUTEKIT_TESTS_PROBE_HPP
