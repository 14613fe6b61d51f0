// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SCOPED_REGISTRATION_HPP
#define ROUTEKIT_SCOPED_REGISTRATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <memory>
#include <type_traits>
#include <utility>

#include <routekit/connection.hpp>
#include <routekit/destination.hpp>
#include <routekit/order.hpp>
#include <routekit/router.hpp>
#include <routekit/tracked_destination.hpp>

namespace routekit {

template <class T, destination_order Order>
class shared_router;

/// @cond internal
// What scoped_registration needs to know of the router type it serves:
// whether it serves it at all, the clone type that holds any of its clones,
// and whether it holds a share of the clone (a router's handle) or none (a
// shared router, from which no share ever leaves).
struct registration_no_share {};
// How a shared router's registration ends: waiting or not, and, for a
// tracked destination, its owner, whose death makes the wait needless.
struct registration_end {
  std::weak_ptr<const void> owner;
  bool tracked = false;
  bool waits = true;
};
struct registration_no_end {};
template <class Router>
struct registration_traits {
  static constexpr bool served = false;
  static constexpr bool shares = false;
  static constexpr bool shared = false;
  using clone = void;
  using share = registration_no_share;
  using end = registration_no_end;
};
template <class T, class Order>
struct registration_traits<router<T, Order>> {
  static constexpr bool served = true;
  static constexpr bool shares = true;
  static constexpr bool shared = false;
  using record = T;
  using order = Order;
  using clone = destination<T>;
  using share = typename router<T, Order>::destination_handle;
  using end = registration_no_end;
  template <class O>
  using same_with = router<T, O>;
};
template <class T, class Order>
struct registration_traits<shared_router<T, Order>> {
  static constexpr bool served = true;
  static constexpr bool shares = false;
  static constexpr bool shared = true;
  using record = T;
  using order = Order;
  using clone = destination<T>;
  using share = registration_no_share;
  using end = registration_end;
  template <class O>
  using same_with = shared_router<T, O>;
};
// Whether `Other` is the router `Router` is, of another order.
template <class Other, class Router>
inline constexpr bool other_order_of = false;
template <template <class, class> class R, class T, class O1, class O2>
requires(!std::is_same_v<O1, O2>) inline constexpr bool other_order_of<R<T, O1>, R<T, O2>> = true;
template <class D>
inline constexpr bool is_tracked_clone = false;
template <class T, class C>
inline constexpr bool is_tracked_clone<tracked_destination<T, C>> = true;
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
/// `wait_for_routings()` may delete it. The constructor takes the router's
/// lock briefly. Otherwise it is as above.
///
/// **Its end waits.** Its destructor, `reset()` and the move assignment
/// over a live registration may run on any thread, and end the
/// registration as `connection::disconnect_and_wait()` does: they remove
/// the destination, then return once no routing on another thread is
/// inside it or can still offer it a record, also when it was removed,
/// cleared or disconnected elsewhere already. So an object that holds its
/// destination's registration as a member may be destroyed on any thread
/// with nothing else to do: when its destructor's body has run and the
/// member ends, the destination's calls are over. The wait leaves out the
/// ending thread's own routings, which it stops offering the destination,
/// and `state_view`s. Cost with no routing in flight: the removal, one
/// heavy fence (a `membarrier` call) and one pass over the threads' slots;
/// with routings in flight, it lasts until the last of them leaves (see
/// BENCHMARKS.md for times). To end many at once with one wait, remove
/// their destinations in one `modify` and `release()` each, then call
/// `wait_for_routings()` once.
///
/// **Tracked owners may die anywhere.** A registration made from the
/// pointer that `add_tracked_destination` returned knows the owner: when
/// the owner has died by the time the registration ends, it does not wait,
/// since every call of a tracked destination keeps its owner alive, so no
/// call can be inside it, or begin, once the owner is dead. An object that
/// registers its destinations tracked to its own `shared_ptr` may so keep
/// scoped registrations as members and die on any thread, inside a routing
/// too.
///
/// **What it cannot avoid:** ending a waiting registration deadlocks while
/// holding anything that a routing under way may wait for: a lock of yours
/// that destinations also take, another router's `modify`, a thread join.
/// Inside a routing it waits too; two threads that each end registrations
/// from inside routings can wait for each other's routing, and that cycle
/// stops the program with one line, in every build: track those
/// destinations to their owners instead, or end them with `no_wait`.
///
/// **The end that does not wait**, `scoped_registration(router, clone,
/// routekit::no_wait)` (then every end of it) or `reset(routekit::no_wait)`,
/// only removes, as 2.x did: a routing under way on another thread may
/// still offer the destination the record it carries. It is right where
/// nothing the destination refers to is destroyed after the end (a
/// one-shot that ends its own registration, say), or where the caller
/// waits itself, with `wait_for_routings()`, once for many.
///
/// The router's order must be the registration's: a registration of
/// `shared_router<T>` given a `shared_router<T, priority_order>` is refused
/// at compile time, with a message that says so.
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
    if constexpr (is_tracked_clone<D>) {
      if (link(router, clone)) know_owner(*clone);
    } else {
      link(router, clone);
    }
  }

  /// The same, for a tracked destination's clone held as a `D` that is one
  /// of its bases: the registration knows the owner (see the class
  /// description).
  template <class C>
  requires(!std::is_same_v<D, tracked_destination<typename traits::record, C>> &&
           std::is_convertible_v<tracked_destination<typename traits::record, C>*, D*>)
      scoped_registration(Router& router, tracked_destination<typename traits::record, C>* clone) {
    if (link(router, clone)) know_owner(*clone);
  }

  /// The same, and none of its ends waits for the routings on other threads
  /// (see the class description). For a `router`, the same as without the
  /// tag.
  scoped_registration(Router& router, D* clone, no_wait_t) {
    link(router, clone);
    if constexpr (traits::shared) end_.waits = false;
  }

  /// Refused: the router's order differs from the registration's.
  template <class Other, class C>
  requires other_order_of<Other, Router> scoped_registration(Other&, C*) {
    static_assert(!other_order_of<Other, Router>,
                  "routekit::scoped_registration: the router's order differs from the "
                  "registration's; name the same order in both, as in "
                  "scoped_registration<shared_router<T, priority_order>>");
  }

  /// Takes over `other`'s registration, leaving `other` empty.
  scoped_registration(scoped_registration&& other) noexcept { take(other); }

  /// Ends this registration, as the destructor does (so inside a routing
  /// of the router, a failed allocation there ends the program), then
  /// takes over `other`'s registration, leaving `other` empty.
  scoped_registration& operator=(scoped_registration&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }

  scoped_registration(const scoped_registration&) = delete;
  scoped_registration& operator=(const scoped_registration&) = delete;

  /// Ends the registration, as `reset()` does. Outside a routing of the
  /// router this cannot fail. Inside one, the removal may need memory; if
  /// it cannot get it, the program terminates, as for any exception
  /// leaving a `noexcept` destructor. Call `reset()` yourself inside a
  /// routing to handle `std::bad_alloc`.
  ~scoped_registration() { reset(); }

  /// The clone, or null when the registration is empty.
  D* get() const noexcept { return clone_; }

  /// Whether its end waits for the routings on other threads: true for a
  /// shared router's registration unless made with `no_wait`; false for a
  /// router's, which has no other threads to wait for.
  bool waits() const noexcept {
    if constexpr (traits::shared) {
      return end_.waits;
    } else {
      return false;
    }
  }

  /// Empties the registration and returns the clone, which stays
  /// registered; null when it was empty.
  D* release() noexcept {
    D* const clone = clone_;
    drop();
    return clone;
  }

  /// Removes the clone from the router, unless it was removed already or
  /// the router is gone, lets go of the registration's share (deleting the
  /// clone if that was the last one), and empties the registration. For a
  /// shared router, it then waits, unless made with `no_wait` or its
  /// tracked owner has died (see the class description): that wait
  /// deadlocks while holding anything a routing under way may wait for (a
  /// lock that destinations take, another router's `modify`, a thread
  /// join). Inside a routing, `std::bad_alloc` from the removal leaves the
  /// registration as it was.
  void reset() {
    if (clone_ == nullptr) return;
    if constexpr (traits::shared) {
      if (end_.waits && !owner_died()) {
        link_.disconnect_and_wait();
        drop();
        return;
      }
    }
    link_.disconnect();
    drop();
  }

  /// The same, never waiting.
  void reset(no_wait_t) {
    if (clone_ == nullptr) return;
    link_.disconnect();
    drop();
  }

 private:
  using handle = typename traits::share;

  // Whether the registration names a tracked destination whose owner has
  // died: then no call can be inside the destination, nor begin (each
  // keeps the owner alive), so its end need not wait. An owner that was
  // never known counts as alive.
  bool owner_died() const noexcept requires traits::shared {
    return end_.tracked && end_.owner.expired();
  }

  // Notes a tracked clone's owner, for a shared router's registration.
  template <class Tracked>
  void know_owner(const Tracked& clone) {
    if constexpr (traits::shared) {
      end_.owner = clone.owner();
      end_.tracked = true;
    }
  }

  // Takes charge of `clone` when `router` holds it; says whether it does.
  template <class C>
  bool link(Router& router, C* clone) {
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
    return clone_ != nullptr;
  }

  // share_.held is alive exactly while clone_ is set; every access below
  // checks that first.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

  // Takes `other`'s registration, this one being empty.
  void take(scoped_registration& other) noexcept {
    if (other.clone_ == nullptr) return;
    if constexpr (traits::shares) std::construct_at(&share_.held, other.share_.held);
    link_ = other.link_;
    clone_ = other.clone_;
    if constexpr (traits::shared) end_ = other.end_;
    other.drop();
  }

  // Empties the registration without removing anything.
  void drop() noexcept {
    if (clone_ == nullptr) return;
    if constexpr (traits::shares) std::destroy_at(&share_.held);
    link_ = {};
    clone_ = nullptr;
    if constexpr (traits::shared) {
      end_.owner.reset();
      end_.tracked = false;
    }
  }
  // NOLINTEND(cppcoreguidelines-pro-type-union-access)

  connection link_;
  D* clone_ = nullptr;
  // How a shared router's registration ends; nothing for a router's.
  [[no_unique_address]] typename traits::end end_;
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
