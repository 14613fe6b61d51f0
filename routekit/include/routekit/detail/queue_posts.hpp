// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_QUEUE_POSTS_HPP
#define ROUTEKIT_DETAIL_QUEUE_POSTS_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <type_traits>
#include <variant>

#include <routekit/detail/queue_deliverer.hpp>

#if defined(__cpp_exceptions)
#include <stdexcept>
#endif

// What a record_queue's posts take besides a T, and how they refuse the
// rest.
namespace routekit::detail {

// Whether T is a std::variant, and whether A is one of its alternatives,
// appearing once among them: what a queue of a variant takes besides a T.
template <class T>
inline constexpr bool is_variant = false;
template <class... Alternatives>
inline constexpr bool is_variant<std::variant<Alternatives...>> = true;
template <class T, class A>
inline constexpr bool sole_alternative = false;
template <class... Alternatives, class A>
inline constexpr bool sole_alternative<std::variant<Alternatives...>, A> =
    (static_cast<int>(std::same_as<Alternatives, A>) + ...) == 1;

// Whether a record_queue<T> posts an R: a T, or one of its variant's
// alternatives. Anything else is refused here, with one message.
template <class T, class R>
constexpr bool posts() noexcept {
  using record = std::remove_cvref_t<R>;
  if constexpr (std::same_as<record, T>) {
    return true;
  } else if constexpr (is_variant<T>) {
    static_assert(sole_alternative<T, record>,
                  "routekit::record_queue<T>::post takes a T, or one of its variant's "
                  "alternatives that appears once in it; build anything else in place with "
                  "emplace");
    return sole_alternative<T, record>;
  } else {
    static_assert(std::same_as<record, T>,
                  "routekit::record_queue<T>::post takes a T; build one in place with emplace");
    return false;
  }
}

[[noreturn]] inline void queue_length_error(const char* what) {
#if defined(__cpp_exceptions)
  throw std::length_error(what);
#else
  queue_misuse(what);
#endif
}

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_QUEUE_POSTS_HPP
