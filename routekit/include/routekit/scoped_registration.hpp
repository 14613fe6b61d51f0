// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SCOPED_REGISTRATION_HPP
#define ROUTEKIT_SCOPED_REGISTRATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <memory>
#include <utility>

#include <routekit/connection.hpp>
#include <routekit/destination.hpp>
#include <routekit/order.hpp>
#include <routekit/router.hpp>

namespace routekit {

template <class T, destination_order Order>
class shared_router;

/// @cond internal
// What scoped_registration needs to know of the router type it serves:
// whether it serves it at all, the clone type that holds any of its clones,
// and whether it holds a share of the clone (a router's handle) or none (a
// shared router, from which no share ever leaves).
struct registration_no_share {};
template <class Router>
struct registration_traits {
  static constexpr bool served = false;
  static constexpr bool shares = false;
  using clone = void;
  using share = registration_no_share;
};
template <class T, class Order>
struct registration_traits<router<T, Order>> {
  static constexpr bool served = true;
  static constexpr bool shares = true;
  using clone = destination<T>;
  using share = typename router<T, Order>::destination_handle;
};
template <class T, class Order>
struct registration_traits<shared_router<T, Order>> {
  static constexpr bool served = true;
  static constexpr bool shares = false;
  using clone = destination<T>;
  using share = registration_no_share;
};
/// @endcond

/// Removes a destination from its router when it goes out of scope.
///
///     routekit::scoped_registration reg(r, r.add_destination(audit_desk{}, 3));
///     // ... r routes to the audit desk while `reg` lives ...
///
/// `Router` is a `router<T, Order>` or a `shared_router<T, Order>`, of
/// either order, `D` the clone's type as `add_destination` returned it;
/// both are deduced from the constructor. Any other `Router` is refused at
/// compile time.
/// `D` defaults to `destination<T>`, which holds any clone of the router,
/// so a member can be declared without naming a lambda's clone type:
///
///     routekit::scoped_registration<routekit::router<int>> member_;
///     member_ = {r, r.add_destination([](const int&) { return true; }, 1)};
///
/// The registration holds a share of the clone (a handle, so the clone's
/// `*count` is one higher while it lives). That keeps the clone alive, and
/// `get()` valid, for as long as the registration lives. It names the
/// registration as a `connection` does, so it never removes a different
/// destination: if the clone was removed meanwhile (by hand, by `clear`),
/// it removes nothing.
///
/// It may outlive its router: once the router is destroyed, or cleared,
/// it removes nothing, and when the router is moved it follows the
/// destinations to the router they moved to. A registration that a clone's
/// destructor ends while the router releases its clones does nothing.
/// Move-only; one thread at a time, like the handles.
///
/// **With a `shared_router`** it holds no share of the clone (none ever
/// leaves a shared router), so `get()` is valid while the destination stays
/// registered; once anything removes it, any later change of the router or
/// `wait_for_routings()` may delete it. Its destructor, `reset()` and the
/// move assignment may run on any thread, as a connection's `disconnect()`
/// may (see `shared_router::connection_for`); the constructor takes the
/// router's lock briefly. Otherwise it is as above.
template <class Router, class D = typename registration_traits<Router>::clone>
class scoped_registration {
  using traits = registration_traits<Router>;
  static_assert(traits::served,
                "routekit::scoped_registration<Router> needs a routekit::router<T, Order> or a "
                "routekit::shared_router<T, Order> as Router");

 public:
  /// An empty registration, which removes nothing.
  scoped_registration() noexcept = default;

  /// Takes charge of removing `clone` from `router`. When `router` does not
  /// hold `clone` (null included), the registration is empty. Finds it as
  /// `router::find` does, or `shared_router::connection_for`. Allocates
  /// only where `connection_for` does (a router's first connection makes
  /// its token); if that throws, nothing is held.
  scoped_registration(Router& router, D* clone) {
    if constexpr (traits::shares) {
      if (const auto* const held = router.find(clone); held != nullptr) {
        link_ = router.connection_for(clone);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): engaged here, with clone_
        std::construct_at(&share_.held, *held);
        clone_ = clone;
      }
    } else if constexpr (traits::served) {
      link_ = router.connection_for(clone);
      if (link_ != connection{}) clone_ = clone;
    }
  }

  /// Takes over `other`'s registration, leaving `other` empty.
  scoped_registration(scoped_registration&& other) noexcept { take(other); }

  /// Removes this registration's clone, as the destructor does (so inside a
  /// routing of the router, a failed allocation there ends the program),
  /// then takes over `other`'s registration, leaving `other` empty.
  scoped_registration& operator=(scoped_registration&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }

  scoped_registration(const scoped_registration&) = delete;
  scoped_registration& operator=(const scoped_registration&) = delete;

  /// Removes the clone from the router, unless it was removed already or
  /// the router is gone, and lets go of the registration's share (deleting
  /// the clone if that was the last one). Outside a routing of the router
  /// this cannot fail. Inside one, the removal may need memory; if it
  /// cannot get it, the program terminates, as for any exception leaving a
  /// `noexcept` destructor. Call `reset()` yourself inside a routing to
  /// handle `std::bad_alloc`.
  ~scoped_registration() { reset(); }

  /// The clone, or null when the registration is empty.
  D* get() const noexcept { return clone_; }

  /// Empties the registration and returns the clone, which stays
  /// registered; null when it was empty.
  D* release() noexcept {
    D* const clone = clone_;
    drop();
    return clone;
  }

  /// Removes the clone from the router, unless it was removed already or
  /// the router is gone, and empties the registration. Inside a routing,
  /// `std::bad_alloc` from the removal leaves the registration as it was.
  void reset() {
    if (clone_ == nullptr) return;
    link_.disconnect();
    drop();
  }

 private:
  using handle = typename traits::share;

  // share_.held is alive exactly while clone_ is set; every access below
  // checks that first.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

  // Takes `other`'s registration, this one being empty.
  void take(scoped_registration& other) noexcept {
    if (other.clone_ == nullptr) return;
    if constexpr (traits::shares) std::construct_at(&share_.held, other.share_.held);
    link_ = other.link_;
    clone_ = other.clone_;
    other.drop();
  }

  // Empties the registration without removing anything.
  void drop() noexcept {
    if (clone_ == nullptr) return;
    if constexpr (traits::shares) std::destroy_at(&share_.held);
    link_ = {};
    clone_ = nullptr;
  }
  // NOLINTEND(cppcoreguidelines-pro-type-union-access)

  connection link_;
  D* clone_ = nullptr;
  // A share of the clone, which keeps it alive while registered: engaged
  // exactly while clone_ is set, so a bare union rather than an optional
  // with a flag of its own.
  union share_storage {
    // Written out: `= default` would be deleted, for a member that has a
    // destructor of its own.
    share_storage() noexcept {}  // NOLINT(modernize-use-equals-default)
    ~share_storage() {}          // NOLINT(modernize-use-equals-default)
    share_storage(const share_storage&) = delete;
    share_storage& operator=(const share_storage&) = delete;
    handle held;
  } share_;
};

/// Deduces the router and the clone's type from `scoped_registration reg(router, clone);`.
template <class T, class Order, class D>
scoped_registration(router<T, Order>&, D*) -> scoped_registration<router<T, Order>, D>;

/// The same, for a shared router.
template <class T, class Order, class D>
scoped_registration(shared_router<T, Order>&, D*)
    -> scoped_registration<shared_router<T, Order>, D>;

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SCOPED_REGISTRATION_HPP
