// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_CONCEPTS_HPP
#define ROUTEKIT_CONCEPTS_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <type_traits>

#include <routekit/callable_destination.hpp>
#include <routekit/destination.hpp>

/// @file
/// What a router accepts: destination types and callables to register,
/// positions to route from, records to route. Anything else is refused at
/// compile time with one message, which the router gives.

namespace routekit {

/// A concrete destination type that a `router<T>` can register: derived from
/// `destination<T>` and copy-constructible, since the router keeps a copy.
template <class D, class T>
concept destination_for = std::derived_from<D, destination<T>> && std::copy_constructible<D>;

namespace detail {

// A destination type `D`, passed as `Arg` (D, D& or const D&), that can be
// cloned from it: copied from an lvalue, moved from an rvalue.
template <class Arg, class T>
concept clonable_from = std::derived_from<std::remove_cvref_t<Arg>, destination<T>> &&
    std::constructible_from<std::remove_cvref_t<Arg>, Arg>;

// A record that route takes: a `T`, or an object of a class derived from it.
template <class R, class T>
concept record_of = std::same_as<R, T> || std::derived_from<R, T>;

// What add_destination takes.
template <class Arg, class T>
concept accepted = clonable_from<Arg, T> || callable_for<Arg, T>;

// What set_default_destination takes: the default's answer is ignored, so a
// callable returning nothing will do there too.
template <class Arg, class T>
concept accepted_as_default = accepted<Arg, T> || void_callable_for<Arg, T>;

}  // namespace detail

/// A position that `router<T>::distribute` takes: an iterator or pointer
/// whose `*` yields an lvalue `T`, or an lvalue of a class derived from `T`,
/// so that the record is passed on as it is, never converted.
template <class P, class T>
concept position_of = requires(P& position) {
  { *position } -> std::convertible_to<const T&>;
  requires std::is_lvalue_reference_v<decltype(*position)>;
  requires std::same_as<std::remove_cvref_t<decltype(*position)>, T> ||
      std::derived_from<std::remove_cvref_t<decltype(*position)>, T>;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_CONCEPTS_HPP
