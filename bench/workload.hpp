// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_BENCH_WORKLOAD_HPP
#define ROUTEKIT_BENCH_WORKLOAD_HPP

// The work that the benchmarks and the instruction-count guards route: the
// same small piece of work done by a destination type and by a lambda; and,
// for routing from several threads at once, the acceptance test alone.

#include <cstdint>
#include <routekit/router.hpp>

namespace routekit_bench {

struct record {
  std::uint64_t payload;
  std::uint32_t target;  // the id of the one destination that accepts it
};

// Folds every record it is offered into its own state (a small piece of work
// the optimiser must keep) and accepts the records addressed to it.
class worker : public routekit::destination<record> {
 public:
  explicit worker(std::uint32_t id) : id_(id) {}
  bool distribute(const record& r) override {
    sum_ = sum_ * 31 + (r.payload ^ id_);
    return r.target == id_;
  }

 private:
  std::uint32_t id_;
  std::uint64_t sum_ = 0;
};

// The same work as a lambda, which a router wraps in a callable_destination.
inline auto callable_worker(std::uint32_t id) {
  return [id, sum = std::uint64_t{0}](const record& r) mutable {
    sum = sum * 31 + (r.payload ^ id);
    return r.target == id;
  };
}

// The acceptance test alone, without state: a lambda that several threads
// may offer records to at once.
inline auto callable_reader(std::uint32_t id) {
  return [id](const record& r) { return r.target == id; };
}

}  // namespace routekit_bench

#endif  // ROUTEKIT_BENCH_WORKLOAD_HPP
