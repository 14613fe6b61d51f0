// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_FRONT_END_HPP
#define ROUTEKIT_DETAIL_FRONT_END_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <memory>
#include <utility>

#include <routekit/concepts.hpp>
#include <routekit/detail/anchor.hpp>
#include <routekit/detail/clone.hpp>
#include <routekit/detail/member_destination.hpp>
#include <routekit/tracked_destination.hpp>

// What the members of router, shared_router and the shared router's editor
// take, and how what they take becomes a clone. Each member asks here
// under `if constexpr`: when a rule fails, its one message names the
// member's class, and the member says nothing more.
namespace routekit::detail {

enum class front_name { router, shared_router };

#define ROUTEKIT_DETAIL_DESTINATION_RULE                                                   \
  "needs a copy-constructible type derived from routekit::destination<T> (an rvalue need " \
  "only be movable), or a callable taking a const T& whose result converts to bool"
#define ROUTEKIT_DETAIL_REFUSE_UNLESS(holds, member_and_rule)             \
  if constexpr (Name == front_name::router) {                             \
    static_assert(holds, "routekit::router<T>::" member_and_rule);        \
  } else {                                                                \
    static_assert(holds, "routekit::shared_router<T>::" member_and_rule); \
  }                                                                       \
  return holds

template <front_name Name>
struct front_end {
  template <class T, class D>
  static constexpr bool takes_destination() {
    ROUTEKIT_DETAIL_REFUSE_UNLESS((accepted<D, T>),
                                  "add_destination " ROUTEKIT_DETAIL_DESTINATION_RULE);
  }

  template <class T, class D>
  static constexpr bool takes_tracked() {
    ROUTEKIT_DETAIL_REFUSE_UNLESS((accepted<D, T>),
                                  "add_tracked_destination " ROUTEKIT_DETAIL_DESTINATION_RULE);
  }

  template <class T, class D>
  static constexpr bool takes_default() {
    ROUTEKIT_DETAIL_REFUSE_UNLESS((accepted_as_default<D, T>),
                                  "set_default_destination " ROUTEKIT_DETAIL_DESTINATION_RULE
                                  " (or, for the default, is void)");
  }

  template <class T, class Position>
  static constexpr bool takes_position() {
    ROUTEKIT_DETAIL_REFUSE_UNLESS((position_of<Position, T>),
                                  "distribute takes a position (an iterator or pointer) whose "
                                  "* yields an lvalue T, or an lvalue of a class derived from T");
  }

  template <class T, class R>
  static constexpr bool takes_record() {
    ROUTEKIT_DETAIL_REFUSE_UNLESS((record_of<R, T>),
                                  "route takes a T, or an object of a class derived from T");
  }
};

#undef ROUTEKIT_DETAIL_REFUSE_UNLESS
#undef ROUTEKIT_DETAIL_DESTINATION_RULE

// The clone of a destination or callable `D` tracked to an owner.
template <class T, class D>
using tracked_clone = tracked_destination<T, clone_type<D, T>>;

// What a refused member returns, so that its refusal stays its only message.
template <class Clone>
constexpr Clone* no_clone() noexcept {
  return nullptr;
}

// The clone of `destination_object`, tracked to `owner` through `anchor`
// (the router's token), on the free store, after the check against slicing.
template <class T, class Owner, class D>
tracked_clone<T, D>* make_tracked_clone(const std::shared_ptr<Owner>& owner,
                                        const std::shared_ptr<anchor>& anchor,
                                        D&& destination_object) {
  check_clonable<T>(destination_object);
  return new tracked_clone<T, D>(std::weak_ptr<const void>(owner), anchor,
                                 std::forward<D>(destination_object));
}

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_FRONT_END_HPP
