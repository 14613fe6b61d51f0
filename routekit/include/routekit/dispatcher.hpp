// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DISPATCHER_HPP
#define ROUTEKIT_DISPATCHER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <routekit/destination.hpp>
#include <routekit/detail/member_destination.hpp>
#include <routekit/order.hpp>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>

/// @file
/// Records of many types, each routed through a router of its own type.

namespace routekit {

namespace detail {

// Which alternative of a variant a destination or callable serves.
template <class F>
struct sole_parameter {
  static constexpr bool known = false;
  using type = void;
};
template <class R, class P>
struct sole_parameter<R (*)(P)> {
  static constexpr bool known = true;
  using type = P;
};
template <class R, class P>
struct sole_parameter<R (*)(P) noexcept> : sole_parameter<R (*)(P)> {};
template <class R, class P>
struct sole_parameter<R(P)> : sole_parameter<R (*)(P)> {};
template <class R, class P>
struct sole_parameter<R(P) noexcept> : sole_parameter<R (*)(P)> {};
template <class C, class R, class P>
struct sole_parameter<R (C::*)(P)> : sole_parameter<R (*)(P)> {};
template <class C, class R, class P>
struct sole_parameter<R (C::*)(P) const> : sole_parameter<R (*)(P)> {};
template <class C, class R, class P>
struct sole_parameter<R (C::*)(P) noexcept> : sole_parameter<R (*)(P)> {};
template <class C, class R, class P>
struct sole_parameter<R (C::*)(P) const noexcept> : sole_parameter<R (*)(P)> {};
// A class with one call operator, not a template: a lambda that names its
// parameter's type, or a function object of one overload.
template <class F>
requires(std::is_class_v<F>&& requires { &F::operator(); }) struct sole_parameter<F>
    : sole_parameter<decltype(&F::operator())> {
};

template <class V, class A>
inline constexpr bool is_alternative = false;
template <class... Alternatives, class A>
inline constexpr bool is_alternative<std::variant<Alternatives...>, A> =
    (static_cast<int>(std::same_as<Alternatives, A>) + ...) == 1;

template <class V, class D>
inline constexpr int bases_served = 0;
template <class... Alternatives, class D>
inline constexpr int bases_served<std::variant<Alternatives...>, D> =
    (static_cast<int>(std::derived_from<D, destination<Alternatives>>) + ...);

// The alternative of V that D serves: the one whose destination<A> it
// derives from, or, for a callable, the one its parameter names (const
// and references aside). void when there is none, or more than one.
template <class V, class D, class = void>
struct served {
  using type = void;
};
template <class... Alternatives, class D>
struct served<std::variant<Alternatives...>, D,
              std::enable_if_t<bases_served<std::variant<Alternatives...>, D> == 1>> {
  using type = std::tuple_element_t<
      0, decltype(std::tuple_cat(std::conditional_t<std::derived_from<D, destination<Alternatives>>,
                                                    std::tuple<Alternatives>, std::tuple<>>{}...))>;
};
template <class V, class D>
requires(bases_served<V, D> == 0 && sole_parameter<D>::known &&
         is_alternative<
             V, std::remove_cvref_t<typename sole_parameter<D>::type>>) struct served<V, D, void> {
  using type = std::remove_cvref_t<typename sole_parameter<D>::type>;
};

}  // namespace detail

/// What `dispatcher` and `shared_dispatcher` share: one router per
/// alternative of the variant `V` (a `shared_router` when `Shared`), and
/// every operation of theirs. Use it through those two names.
template <bool Shared, class V, destination_order Order>
class basic_dispatcher;

/// The dispatchers of a `std::variant` of record types.
template <bool Shared, class... Alternatives, destination_order Order>
class basic_dispatcher<Shared, std::variant<Alternatives...>, Order> {
  using variant = std::variant<Alternatives...>;
  template <class A>
  using Router = std::conditional_t<Shared, shared_router<A, Order>, router<A, Order>>;
  using first_alternative = std::tuple_element_t<0, std::tuple<Alternatives...>>;

  // A, one of the alternatives; anything else is refused with one message
  // (and stands in for the first, so that nothing else is reported).
  template <class A>
  static constexpr auto refuse_unless_alternative() noexcept {
    static_assert(detail::is_alternative<variant, A>,
                  "routekit::dispatcher::router_for<A> takes one of the variant's record types");
    if constexpr (detail::is_alternative<variant, A>) {
      return std::type_identity<A>{};
    } else {
      return std::type_identity<first_alternative>{};
    }
  }
  template <class A>
  using alternative = typename decltype(refuse_unless_alternative<A>())::type;
  // Whether A is one of the record types: an alternative of the variant
  // that appears once in it.
  template <class A>
  static constexpr bool is_record_type = detail::is_alternative<variant, A>;
  static_assert(((std::is_object_v<Alternatives> && !std::is_const_v<Alternatives> &&
                  !std::is_volatile_v<Alternatives> &&
                  detail::is_alternative<variant, Alternatives>)&&...),
                "routekit::dispatcher<std::variant<A...>> needs distinct record types A, none "
                "of them a reference, const or volatile");

 public:
  /// The variant of the record types routed.
  using record_type = variant;

  /// The router of the records of type `A`, one of the alternatives: for
  /// everything beyond adding and routing (removal, blocking, priorities,
  /// connections, scoped registrations, a default, and on a shared one
  /// `modify` and `wait_for_routings`).
  template <class A>
  Router<alternative<A>>& router_for() noexcept {
    return std::get<Router<alternative<A>>>(routers_);
  }
  /// `router_for<A>()`, read-only.
  template <class A>
  const Router<alternative<A>>& router_for() const noexcept {
    return std::get<Router<alternative<A>>>(routers_);
  }

  /// Adds `d` to the router of the record type it serves, at `priority`,
  /// and returns the clone, as that router's `add_destination` does. The
  /// type is deduced: from the `destination<A>` that `d` derives from, or
  /// from a callable's parameter, whose type (const and references aside)
  /// must be one of the alternatives. A generic callable, or one with
  /// several call operators, does not say which type it takes: it is
  /// refused with one message, and `add_destination<A>(d, priority)` names
  /// the type.
  template <class D>
  auto* add_destination(D&& d, std::uint32_t priority) {
    return add_to_router_of<D>(
        [&](auto& r) { return r.add_destination(std::forward<D>(d), priority); });
  }

  /// Adds `d` to the router of the records of type `A`, at `priority`.
  template <class A, class D>
  auto* add_destination(D&& d, std::uint32_t priority) {
    return router_for<A>().add_destination(std::forward<D>(d), priority);
  }

  /// As `add_destination(d, priority)`, with `d` tracked to `owner`, as the
  /// router's `add_tracked_destination` does.
  template <class Owner, class D>
  auto* add_tracked_destination(const std::shared_ptr<Owner>& owner, D&& d,
                                std::uint32_t priority) {
    return add_to_router_of<D>(
        [&](auto& r) { return r.add_tracked_destination(owner, std::forward<D>(d), priority); });
  }

  /// As `add_destination<A>(d, priority)`, tracked to `owner`.
  template <class A, class Owner, class D>
  auto* add_tracked_destination(const std::shared_ptr<Owner>& owner, D&& d,
                                std::uint32_t priority) {
    return router_for<A>().add_tracked_destination(owner, std::forward<D>(d), priority);
  }

  /// Binds the member function `f` to `object` in the router of the record
  /// type it takes, as the routers' `add_destination(f, object, priority)`
  /// does.
  template <class M, class C>
  requires bindable_member<M>
  auto* add_destination(M f, C* object, std::uint32_t priority) {
    return add_to_router_of<detail::bound_member<M>>(
        [&](auto& r) { return r.add_destination(f, object, priority); });
  }

  /// As above, tracked to `owner`, which holds the object.
  template <class M, class D>
  requires bindable_member<M>
  auto* add_destination(M f, const std::shared_ptr<D>& owner, std::uint32_t priority) {
    return add_to_router_of<detail::bound_member<M>>(
        [&](auto& r) { return r.add_destination(f, owner, priority); });
  }

  /// As above, the member named as a template argument.
  template <auto F, class C>
  requires bindable_member<decltype(F)>
  auto* add_destination(C* object, std::uint32_t priority) {
    return add_to_router_of<detail::bound_member<decltype(F)>>(
        [&](auto& r) { return r.template add_destination<F>(object, priority); });
  }

  /// Routes `record` of type `A` through A's router, and returns what its
  /// `route` returns: the clone that took it, the default's, or null.
  template <class A>
  requires(is_record_type<A>) destination<A>
  *route(const A& record) const { return std::get<Router<A>>(routers_).route(record); }

  /// Routes the alternative that `record` holds through its type's router,
  /// and returns whether a destination or that router's default took it.
  /// A valueless variant is dropped: `false`.
  [[gnu::always_inline]] bool route(const variant& record) const { return route_held(record); }

  /// Anything else, a type derived from an alternative or one that
  /// converts to one included, is refused at compile time.
  template <class R>
  requires(!is_record_type<R> && !std::same_as<R, variant>) bool route(const R&) const {
    static_assert(detail::is_alternative<variant, R>,
                  "routekit::dispatcher::route takes one of the variant's record types, exactly, "
                  "or the variant itself");
    return false;
  }

  /// Routes the record at `position`, an alternative or the variant, as
  /// `route` does.
  template <class Position>
  void distribute(Position position) const {
    static_cast<void>(route(*position));
  }

  /// Routes every record of `[first, last)`, in order.
  template <class Position>
  void distribute(Position first, Position last) const {
    for (; first != last; ++first) distribute(first);
  }

  /// Removes, from every router, each tracked destination whose owner has
  /// died; returns how many.
  std::size_t remove_expired() {
    return std::apply([](auto&... r) { return (std::size_t{0} + ... + r.remove_expired()); },
                      routers_);
  }

  /// Clears every router, as each router's `clear()` does.
  void clear() {
    std::apply([](auto&... r) { (r.clear(), ...); }, routers_);
  }

  /// How many destinations all the routers hold.
  std::size_t size() const {
    return std::apply([](const auto&... r) { return (std::size_t{0} + ... + r.size()); }, routers_);
  }

  /// Whether no router holds a destination.
  bool empty() const { return size() == 0; }

 private:
  template <class D>
  static constexpr auto refuse_unless_served() noexcept {
    using A = typename detail::served<variant, D>::type;
    if constexpr (std::is_void_v<A>) {
      if constexpr ((detail::bases_served<variant, D>) > 1) {
        static_assert(!std::is_void_v<A>,
                      "routekit::dispatcher: a destination derived from the destinations of "
                      "several record types; name the one with add_destination<A>(d, priority)");
      } else if constexpr (detail::bases_served<variant, D> == 0 &&
                           !detail::sole_parameter<D>::known) {
        static_assert(!std::is_void_v<A>,
                      "routekit::dispatcher: a generic callable, or one with several call "
                      "operators, does not say which record type it takes; name it with "
                      "add_destination<A>(d, priority)");
      } else {
        static_assert(!std::is_void_v<A>,
                      "routekit::dispatcher: the callable's parameter is none of the variant's "
                      "record types (const and references aside); take one, or name it with "
                      "add_destination<A>(d, priority)");
      }
    }
    return std::type_identity<A>{};
  }

  // The record type D serves, or void, refused with one message that says
  // how to name it.
  template <class D>
  using served_by = typename decltype(refuse_unless_served<std::remove_cvref_t<D>>())::type;

  // `add` applied to the router of the record type D serves; when D serves
  // none, the refusal above is the only message.
  template <class D, class Add>
  auto* add_to_router_of(Add add) {
    using A = served_by<D>;
    if constexpr (std::is_void_v<A>) {
      return static_cast<destination<first_alternative>*>(nullptr);
    } else {
      return add(router_for<A>());
    }
  }

  // The alternative at index I of `record`, through its router.
  template <std::size_t I>
  [[gnu::always_inline]] bool route_at(const variant& record) const {
    if constexpr (I < sizeof...(Alternatives)) {
      return std::get<I>(routers_).route(*std::get_if<I>(&record)) != nullptr;
    } else {
      unreachable();
    }
  }

  // One switch on the index for each run of 16 alternatives, which the
  // compilers make a jump table of (a chain of comparisons, or std::visit's
  // call through a table of pointers, costs several instructions more). A
  // valueless variant is dropped first; past that the index is one of the
  // alternatives', so the table needs no bounds check (and where the
  // standard library keeps a variant from ever being valueless, as for
  // trivially copyable alternatives, the first check goes too).
  [[gnu::always_inline]] bool route_held(const variant& record) const {
    if (record.valueless_by_exception()) return false;
    return route_from<0>(record, record.index());
  }
  template <std::size_t Base>
  [[gnu::always_inline]] bool route_from(const variant& record, std::size_t index) const {
    switch (index - Base) {
      case 0:
        return route_at<Base + 0>(record);
      case 1:
        return route_at<Base + 1>(record);
      case 2:
        return route_at<Base + 2>(record);
      case 3:
        return route_at<Base + 3>(record);
      case 4:
        return route_at<Base + 4>(record);
      case 5:
        return route_at<Base + 5>(record);
      case 6:
        return route_at<Base + 6>(record);
      case 7:
        return route_at<Base + 7>(record);
      case 8:
        return route_at<Base + 8>(record);
      case 9:
        return route_at<Base + 9>(record);
      case 10:
        return route_at<Base + 10>(record);
      case 11:
        return route_at<Base + 11>(record);
      case 12:
        return route_at<Base + 12>(record);
      case 13:
        return route_at<Base + 13>(record);
      case 14:
        return route_at<Base + 14>(record);
      case 15:
        return route_at<Base + 15>(record);
      default:
        if constexpr (Base + 16 < sizeof...(Alternatives)) {
          return route_from<Base + 16>(record, index);
        } else {
          unreachable();
        }
    }
  }
  [[noreturn]] static void unreachable() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_unreachable();
#elif defined(_MSC_VER)
    __assume(false);
#else
    std::abort();
#endif
  }

  std::tuple<Router<Alternatives>...> routers_;
};

/// Records of several types through one object: a `router<A, Order>` for
/// each alternative `A` of the `std::variant` `V`, each record routed
/// through its own type's router only, so that a destination is offered the
/// records of its own type and no other.
///
/// `V` is a `std::variant<A, B, ...>` of distinct record types, none a
/// reference, `const` or `volatile`. The order defaults to
/// `priority_order` (strict priority, ties in the order added): the
/// scoped registrations of its routers must name the same order.
///
/// - `add_destination(d, priority)` adds `d` to the router of the type it
///   serves: deduced from the `destination<A>` it derives from, or from a
///   callable's parameter; `add_destination<A>(d, priority)` names it
///   (a generic callable must). `add_tracked_destination` likewise. Each
///   returns the clone, as the routers do.
/// - `route(const A&)` returns what A's router's `route` returns;
///   `route(const V&)` routes the alternative it holds and returns whether
///   a destination or that type's default took it; a valueless variant is
///   dropped. Anything else, a type derived from an alternative included,
///   is refused at compile time with one message. `distribute` takes
///   positions of either.
/// - `router_for<A>()` is A's router itself, for everything else: removal,
///   blocking, `set_priority`, connections, scoped registrations, and a
///   default, one per type.
/// - `remove_expired()`, `clear()`, `size()` and `empty()` cover every
///   router. A destination that sees every type (a logger) is one
///   destination per type: add the same callable with `add_destination<A>`
///   for each `A`, and remove each clone from its router.
///
/// Changes from inside destinations follow each router's own rules; a
/// destination of `A` may add to, remove from and route through B's router.
/// A `record_queue<V>` delivers through a dispatcher, each record through
/// its type's router, in the queue's order across types. Movable, not
/// copyable, as the routers are.
template <class V, destination_order Order = priority_order>
class dispatcher : public basic_dispatcher<false, V, Order> {};

/// A dispatcher over `shared_router`s: the same operations, with each
/// router's rules for threads, so that any number of threads route through
/// it and change it at once, with no lock. `router_for<A>()` gives a
/// `shared_router<A, Order>`, for `modify` and `wait_for_routings` too.
template <class V, destination_order Order = priority_order>
class shared_dispatcher : public basic_dispatcher<true, V, Order> {};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DISPATCHER_HPP
