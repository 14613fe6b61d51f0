// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_MEMBER_DESTINATION_HPP
#define ROUTEKIT_DETAIL_MEMBER_DESTINATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <cstdio>
#include <cstdlib>
#include <type_traits>

// A member function bound to its object, as the callable a router wraps:
// what add_destination(&C::f, object, priority) registers.
namespace routekit::detail {

// The class and the parameter of a member function taking one argument,
// const or not, noexcept or not.
template <class M>
struct member_signature {
  static constexpr bool known = false;
};
template <class R, class C, class P>
struct member_signature<R (C::*)(P)> {
  static constexpr bool known = true;
  using object = C;
  using parameter = P;
};
template <class R, class C, class P>
struct member_signature<R (C::*)(P) const> : member_signature<R (C::*)(P)> {
  using object = const C;
};
template <class R, class C, class P>
struct member_signature<R (C::*)(P) noexcept> : member_signature<R (C::*)(P)> {};
template <class R, class C, class P>
struct member_signature<R (C::*)(P) const noexcept> : member_signature<R (C::*)(P) const> {};

// Stops the program where a member function is bound to no object: the
// first record would call it through a null pointer.
inline void refuse_null_object(const void* object) noexcept {
  if (object == nullptr) [[unlikely]] {
    std::fputs("routekit: add_destination binds a member function to a null object\n", stderr);
    std::abort();
  }
}

// `member` called on `object`, the member held at run time. Its one call
// operator takes the member's parameter, so that a dispatcher can tell the
// record type from it.
template <class M>
struct bound_member {
  using signature = member_signature<M>;
  M member;
  typename signature::object* object;

  decltype(auto) operator()(typename signature::parameter record) const {
    return (object->*member)(static_cast<typename signature::parameter>(record));
  }
};

// The member given as a template argument: as cheap as a lambda that
// captures the object and calls it.
template <auto Member>
struct fixed_member {
  using signature = member_signature<decltype(Member)>;
  typename signature::object* object;

  decltype(auto) operator()(typename signature::parameter record) const {
    return (object->*Member)(static_cast<typename signature::parameter>(record));
  }
};

template <class M, class C>
bound_member<M> bind_member(M member, C* object) noexcept {
  refuse_null_object(object);
  return {member, object};
}

template <auto Member, class C>
fixed_member<Member> bind_member(C* object) noexcept {
  refuse_null_object(object);
  return {object};
}

}  // namespace routekit::detail

namespace routekit {

/// A pointer to a member function that `add_destination(f, object,
/// priority)` binds to its object: one parameter, `const` or not,
/// `noexcept` or not, any result (one that does not convert to `bool` is
/// refused as such a callable is).
template <class M>
concept bindable_member =
    std::is_member_function_pointer_v<M> && detail::member_signature<M>::known;

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_MEMBER_DESTINATION_HPP
