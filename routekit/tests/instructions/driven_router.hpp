// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_INSTRUCTIONS_DRIVEN_ROUTER_HPP
#define ROUTEKIT_TESTS_INSTRUCTIONS_DRIVEN_ROUTER_HPP

// The router that the instruction drivers route through: routekit::router,
// or routekit::shared_router when ROUTEKIT_DRIVE_SHARED_ROUTER is defined
// (distribute_instructions.sh defines it with ROUTER=shared_router). Both
// take the same destinations and keep them in the same order, so the
// hand-written loop that each is held against is the same too.

#include <cstdint>
#include <vector>

#ifdef ROUTEKIT_DRIVE_SHARED_ROUTER
#include <routekit/shared_router.hpp>
#else
#include <routekit/router.hpp>
#endif

namespace routekit_instructions {

#ifdef ROUTEKIT_DRIVE_SHARED_ROUTER
template <class T, class Order>
using driven_router = routekit::shared_router<T, Order>;
#else
template <class T, class Order>
using driven_router = routekit::router<T, Order>;
#endif

// One destination as routing meets it.
template <class T>
struct entry {
  routekit::destination<T>* dest;
  std::uint32_t priority;
};

// The destinations of `router` in trying order, each with its priority: a
// shared router shows them through a view of its current state, let go of
// before this returns.
template <class T, class Order>
std::vector<entry<T>> trying_order(const driven_router<T, Order>& router) {
#ifdef ROUTEKIT_DRIVE_SHARED_ROUTER
  const auto view = router.snapshot();
  const auto handles = view.handles();
#else
  const auto handles = router.handles();
#endif
  std::vector<entry<T>> destinations;
  for (const auto& h : handles) destinations.push_back({h.dest, h.priority});
  return destinations;
}

}  // namespace routekit_instructions

#endif  // ROUTEKIT_TESTS_INSTRUCTIONS_DRIVEN_ROUTER_HPP
