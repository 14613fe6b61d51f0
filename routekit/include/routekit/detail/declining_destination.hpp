// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_DECLINING_DESTINATION_HPP
#define ROUTEKIT_DETAIL_DECLINING_DESTINATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <routekit/destination.hpp>

namespace routekit::detail {

// What every entry a routing may still walk points at once its destination
// has been removed: it declines everything and is never deleted.
template <class T>
class declining_destination final : public destination<T> {
 public:
  bool distribute(const T& /*record*/) override { return false; }
};

template <class T>
inline declining_destination<T> removed_destination{};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_DECLINING_DESTINATION_HPP
