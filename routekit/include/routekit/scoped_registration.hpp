// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SCOPED_REGISTRATION_HPP
#define ROUTEKIT_SCOPED_REGISTRATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <optional>
#include <utility>

#include <routekit/destination.hpp>
#include <routekit/router.hpp>

namespace routekit {

/// Removes a destination from its router when it goes out of scope.
///
///     routekit::scoped_registration reg(r, r.add_destination(audit_desk{}, 3));
///     // ... r routes to the audit desk while `reg` lives ...
///
/// `Router` is a `router<T, Order>` of either order, `D` the clone's type as
/// `add_destination` returned it; both are deduced from the constructor.
///
/// The registration holds a share of the clone (a handle, so the clone's
/// `*count` is one higher while it lives). That keeps the clone's address
/// from being reused by a later clone, so the registration never removes a
/// different destination: if the clone was removed meanwhile (by hand, by
/// `clear`), it removes nothing.
///
/// A registration must not outlive its router. Moving the router leaves the
/// registration pointing at the moved-from router, where it then removes
/// nothing. Move-only; one thread at a time, like the handles.
template <class Router, class D>
class scoped_registration {
 public:
  /// An empty registration, which removes nothing.
  scoped_registration() noexcept = default;

  /// Takes charge of removing `clone` from `router`. When `router` does not
  /// hold `clone` (null included), the registration is empty. O(n) to find
  /// it; no allocation.
  scoped_registration(Router& router, D* clone) noexcept : router_(&router) {
    if (const auto* const held = router.find(clone); held != nullptr) {
      share_.emplace(*held);
      clone_ = clone;
    }
  }

  /// Takes over `other`'s registration, leaving `other` empty.
  scoped_registration(scoped_registration&& other) noexcept
      : router_(other.router_),
        clone_(std::exchange(other.clone_, nullptr)),
        share_(std::exchange(other.share_, std::nullopt)) {}

  /// Removes this registration's clone, as the destructor does, then takes
  /// over `other`'s registration, leaving `other` empty.
  scoped_registration& operator=(scoped_registration&& other) noexcept {
    if (this != &other) {
      reset();
      router_ = other.router_;
      clone_ = std::exchange(other.clone_, nullptr);
      share_ = std::exchange(other.share_, std::nullopt);
    }
    return *this;
  }

  scoped_registration(const scoped_registration&) = delete;
  scoped_registration& operator=(const scoped_registration&) = delete;

  /// Removes the clone from the router, unless it was removed already, and
  /// lets go of the registration's share (deleting the clone if that was
  /// the last one). Outside a routing of the router this cannot fail.
  /// Inside one, the removal may need memory; if it cannot get it, the
  /// program terminates, as for any exception leaving a `noexcept`
  /// destructor. Call `reset()` yourself inside a routing to handle
  /// `std::bad_alloc`.
  ~scoped_registration() { reset(); }

  /// The clone, or null when the registration is empty.
  D* get() const noexcept { return clone_; }

  /// Empties the registration and returns the clone, which stays
  /// registered; null when it was empty.
  D* release() noexcept {
    share_.reset();
    return std::exchange(clone_, nullptr);
  }

  /// Removes the clone from the router, unless it was removed already, and
  /// empties the registration. Inside a routing, `std::bad_alloc` from the
  /// removal leaves the registration as it was.
  void reset() {
    if (clone_ == nullptr) return;
    router_->remove_destination(clone_);
    share_.reset();
    clone_ = nullptr;
  }

 private:
  Router* router_ = nullptr;
  D* clone_ = nullptr;
  // Keeps the clone, and so its address, alive while registered.
  std::optional<typename Router::destination_handle> share_;
};

/// Deduces the router and the clone's type from `scoped_registration reg(router, clone);`.
template <class T, class Order, class D>
scoped_registration(router<T, Order>&, D*) -> scoped_registration<router<T, Order>, D>;

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SCOPED_REGISTRATION_HPP
