// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_DELIVERY_TARGET_HPP
#define ROUTEKIT_DETAIL_DELIVERY_TARGET_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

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

// A dispatcher or shared_dispatcher whose records are T, a variant: it
// routes each through the router of the alternative it holds.
template <class R, class T>
concept dispatches = requires(const R& r, const T& record) {
  typename R::record_type;
  requires std::same_as<typename R::record_type, T>;
  { r.route(record) } -> std::same_as<bool>;
};

// What record_queue<T>::deliver routes through: a router or shared_router of
// T, a dispatcher of T, or a callable taking the record as a const T&, a T& (lent) or a T&&
// (moved into it); its result, if any, is ignored.
template <class R, class T>
concept delivers = (router_record<std::remove_cvref_t<R>>::is_router &&
                    std::same_as<typename router_record<std::remove_cvref_t<R>>::type, T>) ||
                   dispatches<std::remove_cvref_t<R>, T> ||
                   (!router_record<std::remove_cvref_t<R>>::is_router &&
                    (std::invocable<R&, const T&> || std::invocable<R&, T&> ||
                     std::invocable<R&, T&&>));

// Routes `record` through `r`, which delivers<R, T>: a router sees it
// const; a callable as the first of const T&, T& and T&& it accepts, so
// that every callable that takes a const T& keeps taking one, generic and
// overloaded ones included, and only one that accepts nothing else is lent
// the record or given it. What a move leaves behind is destroyed after.
template <class T, class R>
void deliver_to(R& r, T& record) {
  if constexpr (router_record<std::remove_cvref_t<R>>::is_router) {
    r.distribute(&std::as_const(record));
  } else if constexpr (dispatches<std::remove_cvref_t<R>, T>) {
    static_cast<void>(r.route(std::as_const(record)));
  } else if constexpr (std::invocable<R&, const T&>) {
    std::invoke(r, std::as_const(record));
  } else if constexpr (std::invocable<R&, T&>) {
    std::invoke(r, record);
  } else {
    std::invoke(r, std::move(record));
  }
}

}  // namespace detail
}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_DELIVERY_TARGET_HPP
