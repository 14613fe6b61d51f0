// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_DELIVERY_TARGET_HPP
#define ROUTEKIT_DETAIL_DELIVERY_TARGET_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <functional>
#include <type_traits>

#include <routekit/order.hpp>

// What a record_queue delivers through, and how one record goes there.
namespace routekit {

template <class T, destination_order Order>
class router;
template <class T, destination_order Order>
class shared_router;

namespace detail {

// Whether R names a router<U, O> or a shared_router<U, O>, and of which
// record type.
template <class R>
struct router_record {
  static constexpr bool is_router = false;
  using type = void;
};
template <class U, destination_order O>
struct router_record<router<U, O>> {
  static constexpr bool is_router = true;
  using type = U;
};
template <class U, destination_order O>
struct router_record<shared_router<U, O>> {
  static constexpr bool is_router = true;
  using type = U;
};

// What record_queue<T>::deliver routes through: a router or shared_router of
// T, or a callable taking a const T& (its result, if any, is ignored).
template <class R, class T>
concept delivers = (router_record<std::remove_cvref_t<R>>::is_router &&
                    std::same_as<typename router_record<std::remove_cvref_t<R>>::type, T>) ||
                   (!router_record<std::remove_cvref_t<R>>::is_router &&
                    std::invocable<R&, const T&>);

// Routes `record` through `r`, which delivers<R, T>.
template <class T, class R>
void deliver_to(R& r, const T& record) {
  if constexpr (router_record<std::remove_cvref_t<R>>::is_router) {
    r.distribute(&record);
  } else {
    std::invoke(r, record);
  }
}

}  // namespace detail
}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_DELIVERY_TARGET_HPP
