// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_CLONE_HPP
#define ROUTEKIT_DETAIL_CLONE_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <type_traits>
#include <utility>

#include <routekit/callable_destination.hpp>
#include <routekit/destination.hpp>

#if defined(__cpp_rtti) || defined(__GXX_RTTI)
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif
#define ROUTEKIT_CHECK_SLICING 1
#else
#define ROUTEKIT_CHECK_SLICING 0
#endif

namespace routekit::detail {

// The type of the router's clone of `Arg`: the destination type itself, or
// the adapter around a callable.
template <class Arg, class T>
using clone_type =
    std::conditional_t<std::derived_from<std::remove_cvref_t<Arg>, destination<T>>,
                       std::remove_cvref_t<Arg>, callable_destination<T, std::decay_t<Arg>>>;

#if ROUTEKIT_CHECK_SLICING
// The name the compiler gives `type`, as it would print it.
inline void print_type_name(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* const readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::fputs(status == 0 && readable != nullptr ? readable : type.name(), stderr);
  std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle mallocs it
#else
  std::fputs(type.name(), stderr);
#endif
}

// Stops the program when `object`, registered as a `D`, is really of a type
// derived from `D`: its clone would be a `D`, sliced.
template <class D>
void refuse_slicing(const D& object) {
  if constexpr (!std::is_final_v<D>) {
    if (typeid(object) == typeid(D)) return;
    std::fputs("routekit: registering a ", stderr);
    print_type_name(typeid(D));
    std::fputs(" that is really a ", stderr);
    print_type_name(typeid(object));
    std::fputs(" would slice it; pass it as its own type\n", stderr);
    std::abort();
  }
}
#endif

// Stops the program, where the check against slicing is on, when cloning
// `destination_object` would slice it.
template <class T, class Arg>
void check_clonable([[maybe_unused]] const Arg& destination_object) {
#if ROUTEKIT_CHECK_SLICING
  if constexpr (std::derived_from<std::remove_cvref_t<Arg>, destination<T>>) {
    refuse_slicing(destination_object);
  }
#endif
}

// The router's clone of `destination_object`, on the free store, after the
// check against slicing where it is on.
template <class T, class Arg>
clone_type<Arg, T>* make_clone(Arg&& destination_object) {
  check_clonable<T>(destination_object);
  return new clone_type<Arg, T>(std::forward<Arg>(destination_object));
}

}  // namespace routekit::detail

#undef ROUTEKIT_CHECK_SLICING

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_CLONE_HPP
