// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_CALLABLE_DESTINATION_HPP
#define ROUTEKIT_CALLABLE_DESTINATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

#include <routekit/destination.hpp>

namespace routekit {

/// A callable that a `router<T>` can register as a destination: it can be
/// called with a `const T&`, its result converts to `bool`, and it is not
/// itself a `destination<T>` (destination types are registered as such).
/// `F` is the type as passed; the router stores its decayed type.
template <class F, class T>
concept callable_for =
    !std::derived_from<std::remove_cvref_t<F>, destination<T>> &&
    std::constructible_from<std::decay_t<F>, F> && std::invocable<std::decay_t<F>&, const T&> &&
    std::convertible_to<std::invoke_result_t<std::decay_t<F>&, const T&>, bool>;

/// A callable returning `void` that a `router<T>` accepts as its default
/// destination, whose answer is ignored anyway (never as an ordinary
/// destination, which must answer).
template <class F, class T>
concept void_callable_for =
    !std::derived_from<std::remove_cvref_t<F>, destination<T>> &&
    std::constructible_from<std::decay_t<F>, F> && std::invocable<std::decay_t<F>&, const T&> &&
    std::is_void_v<std::invoke_result_t<std::decay_t<F>&, const T&>>;

/// The destination a router makes of a callable: it holds the callable by
/// value and calls it directly, with no `std::function` and no allocation
/// of its own. Its answer is the callable's result converted to `bool`, or
/// `false` for a callable returning `void`.
///
/// A callable keeps its state from one record to the next (a `mutable`
/// lambda's captures, a function object's members); the router's
/// `add_destination` returns a pointer to this adapter, through which
/// `function()` reaches that state.
template <class T, class F>
class callable_destination : public destination<T> {
 public:
  /// Copies `f` into the adapter.
  explicit callable_destination(const F& f) : function_(f) {}
  /// Moves `f` into the adapter.
  explicit callable_destination(F&& f) : function_(std::move(f)) {}

  /// Calls the callable with `record`.
  bool distribute(const T& record) override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const T&>>) {
      std::invoke(function_, record);
      return false;
    } else {
      return static_cast<bool>(std::invoke(function_, record));
    }
  }

  /// The callable held, with whatever state it has kept.
  F& function() noexcept { return function_; }
  /// The callable held, with whatever state it has kept.
  const F& function() const noexcept { return function_; }

 private:
  F function_;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_CALLABLE_DESTINATION_HPP
