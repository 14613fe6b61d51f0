// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DESTINATION_HPP
#define ROUTEKIT_DESTINATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

namespace routekit {

/// Anything that can be offered a record of type `T`.
///
/// A router keeps its own copy of every destination it is given: copied
/// from an lvalue, so a concrete destination registered that way must be
/// copy-constructible, or moved from an rvalue, so a move-only one is
/// accepted as an rvalue. Destinations are deleted through this base, hence
/// the virtual destructor.
template <class T>
class destination {
 public:
  virtual ~destination() = default;

  /// Offers `record` to this destination. Returning `true` takes the record
  /// and stops the routing of it; returning `false` declines it, and the
  /// router offers it to the next destination. A destination may act on the
  /// record and still return `false`: that passes it on, which is how one
  /// record reaches several destinations (a console sink and a file sink,
  /// say). If every destination passes it on, the default destination then
  /// receives it too. An exception thrown here passes through the router to
  /// whoever asked it to route the record.
  virtual bool distribute(const T& record) = 0;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DESTINATION_HPP
