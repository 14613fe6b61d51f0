// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TRACKED_DESTINATION_HPP
#define ROUTEKIT_TRACKED_DESTINATION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <memory>
#include <utility>

#include <routekit/destination.hpp>
#include <routekit/detail/anchor.hpp>

/// @file
/// `routekit::tracked_destination`: a router's clone whose registration ends
/// by itself when its owner dies.

namespace routekit {

namespace detail {

// What every tracked destination of records `T` has, whatever it holds:
// its owner, and its place in its router's list of those found dead. A
// router tells a tracked clone from another by a flag of its own (the
// registration's serial, an entry's flag), never by RTTI, and then reaches
// this through a static_cast, to find the ones whose owner has died
// (remove_expired) as the first routing to meet each would.
template <class T>
class tracked_base : public destination<T> {
 public:
  tracked_base(const tracked_base&) = delete;
  tracked_base& operator=(const tracked_base&) = delete;
  ~tracked_base() override { anchor_->forget(link_); }

  // Whether the owner has died.
  bool expired() const noexcept { return owner_.expired(); }

  // Marks it found dead, as a routing that meets it does, if its owner has
  // died and nothing has marked it yet; says whether it did.
  bool mark_if_expired() noexcept {
    if (link_.dead.load(std::memory_order_relaxed) || !owner_.expired()) return false;
    anchor_->mark_dead(link_);
    return true;
  }

 protected:
  tracked_base(std::weak_ptr<const void> owner, std::shared_ptr<anchor> reports_to) noexcept
      : owner_(std::move(owner)), anchor_(std::move(reports_to)) {
    link_.clone = static_cast<const destination<T>*>(this);
  }

  std::weak_ptr<const void> owner_;
  std::shared_ptr<anchor> anchor_;
  dead_link link_;
};

}  // namespace detail

/// The clone that `router::add_tracked_destination` makes: the destination
/// (or the adapter around a callable) as a `C`, tied to an owner that the
/// router holds only by a `std::weak_ptr`.
///
/// Offered a record, it locks the owner for the whole call (one atomic
/// read-modify-write) and passes the record on to the `C`. Once the owner
/// has died, it declines every record without passing it on, and the first
/// routing to find that marks it, atomically, for the router's next change
/// to remove. It is created and deleted by its router only.
template <class T, class C>
#ifdef ROUTEKIT_DOXYGEN
// The reference shows the public base; the one between is the routers' own.
class tracked_destination final : public destination<T> {
#else
class tracked_destination final : public detail::tracked_base<T> {
#endif
  using base = detail::tracked_base<T>;
  using base::anchor_;
  using base::link_;
  using base::owner_;

 public:
  /// @cond internal
  // For the router: a `C` made from `destination_object`, tied to `owner`,
  // reporting its death to `anchor`.
  template <class Arg>
  tracked_destination(std::weak_ptr<const void> owner, std::shared_ptr<detail::anchor> anchor,
                      Arg&& destination_object)
      : base(std::move(owner), std::move(anchor)), inner_(std::forward<Arg>(destination_object)) {}
  /// @endcond

  tracked_destination(const tracked_destination&) = delete;
  tracked_destination& operator=(const tracked_destination&) = delete;
  ~tracked_destination() override = default;

  /// Passes `record` on to the destination while its owner lives, keeping
  /// the owner alive meanwhile; declines it once the owner has died.
  bool distribute(const T& record) override {
    if (link_.dead.load(std::memory_order_relaxed)) return false;
    if (const std::shared_ptr<const void> alive = owner_.lock()) return inner_.distribute(record);
    anchor_->mark_dead(link_);
    return false;
  }

  /// The destination, or the adapter around the callable.
  C& get() noexcept { return inner_; }
  /// The destination, or the adapter around the callable.
  const C& get() const noexcept { return inner_; }

  /// Whether the owner has died.
  bool expired() const noexcept { return base::expired(); }

  /// The owner, as the router holds it.
  const std::weak_ptr<const void>& owner() const noexcept { return owner_; }

 private:
  C inner_;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_TRACKED_DESTINATION_HPP
