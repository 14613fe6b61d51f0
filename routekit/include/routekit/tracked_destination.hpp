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
class tracked_destination final : public destination<T> {
 public:
  /// @cond internal
  // For the router: a `C` made from `destination_object`, tied to `owner`,
  // reporting its death to `anchor`.
  template <class Arg>
  tracked_destination(std::weak_ptr<const void> owner, std::shared_ptr<detail::anchor> anchor,
                      Arg&& destination_object)
      : inner_(std::forward<Arg>(destination_object)),
        owner_(std::move(owner)),
        anchor_(std::move(anchor)) {
    link_.clone = static_cast<const destination<T>*>(this);
  }
  /// @endcond

  tracked_destination(const tracked_destination&) = delete;
  tracked_destination& operator=(const tracked_destination&) = delete;
  ~tracked_destination() override { anchor_->forget(link_); }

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
  bool expired() const noexcept { return owner_.expired(); }

 private:
  C inner_;
  std::weak_ptr<const void> owner_;
  std::shared_ptr<detail::anchor> anchor_;
  detail::dead_link link_;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_TRACKED_DESTINATION_HPP
