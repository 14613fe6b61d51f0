// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_BENCH_SIGNALS2_PEER_HPP
#define ROUTEKIT_BENCH_SIGNALS2_PEER_HPP

// Boost.Signals2 doing a router's job, for the benchmarks that measure it
// as a peer: slots in groups ordered by priority (highest first), and a
// combiner that stops at the first slot that returns true, as a router
// stops at the first destination that accepts.

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>

#include "workload.hpp"

namespace routekit_bench {

// Stops at the first slot that returns true.
struct first_true {
  using result_type = bool;
  template <class Iterator>
  bool operator()(Iterator first, Iterator last) const {
    for (; first != last; ++first) {
      if (*first) return true;
    }
    return false;
  }
};

// Calls its slots in descending priority, stopping at the first true.
using priority_signal =
    boost::signals2::signal<bool(const record&), first_true, std::uint32_t, std::greater<>>;

}  // namespace routekit_bench

#endif  // ROUTEKIT_BENCH_SIGNALS2_PEER_HPP
