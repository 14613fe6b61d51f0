// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SCOPED_BLOCK_HPP
#define ROUTEKIT_SCOPED_BLOCK_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <cstdint>
#include <memory>
#include <utility>

#include <routekit/destination.hpp>
#include <routekit/detail/anchor.hpp>
#include <routekit/order.hpp>
#include <routekit/router.hpp>

/// @file
/// `routekit::scoped_block`: a destination muted for as long as a scope
/// lasts.

namespace routekit {

template <class T, destination_order Order>
class shared_router;

/// @cond internal
// The routers a scoped_block serves, and their record type.
template <class Router>
struct block_traits {
  static constexpr bool served = false;
  using record = void;
};
template <class T, class Order>
struct block_traits<router<T, Order>> {
  static constexpr bool served = true;
  using record = T;
};
template <class T, class Order>
struct block_traits<shared_router<T, Order>> {
  static constexpr bool served = true;
  using record = T;
};
/// @endcond

/// Blocks a destination, as `block` does, and unblocks it when it goes out
/// of scope.
///
///     {
///       routekit::scoped_block quiet(r, autosave);
///       // ... r offers autosave nothing while `quiet` lives ...
///     }  // autosave is offered records again
///
/// `Router` is a `router<T, Order>` or a `shared_router<T, Order>`, of
/// either order, deduced from the constructor; any other is refused at
/// compile time.
///
/// **Blocks do not nest.** A block is not counted: a destination is
/// blocked or it is not. So a scoped block that finds its destination
/// blocked already (by hand, or by another scoped block), or not
/// registered at all, holds nothing: `blocking()` is false, and its end
/// unblocks nothing, leaving the destination as it found it. Only the
/// scoped block that blocked it unblocks it; if the destination was
/// unblocked meanwhile (by `unblock`) and blocked again, it unblocks it
/// all the same, the registration being the one it blocked.
///
/// It names the registration as a `connection` does, through the router's
/// token, with its serial: it never unblocks a later destination that the
/// allocator placed at the same address, blocked by someone else. It is
/// harmless once its destination or its router is gone: if the
/// destination was removed (by hand, by `clear`, as a tracked one whose
/// owner died), or the router was destroyed, its end does nothing; if the
/// router was moved, it follows the destination to the router it moved to.
///
/// Ending it is a change of the router (`unblock`, which reaps first, as
/// every change does), with `unblock`'s cost: the destination goes back
/// where a new one of its priority would. That may need memory; if it
/// cannot get it, `unblock()` throws `std::bad_alloc` and still holds the
/// block, for a retry, while the destructor and the move assignment, which
/// are `noexcept`, end the program. Call `unblock()` yourself where that
/// matters (inside a routing, or wherever memory may run out).
///
/// Move-only; one thread at a time, like a `connection` of its router. With
/// a `router`, it is for the thread that changes the router (or for callers
/// who serialise access to it). With a `shared_router`, its end may run on
/// any thread, as any change of it may, and its constructor and end each
/// take the writers' lock briefly; neither may run inside that router's
/// `modify` (the program stops with one line, as for every change there),
/// and, as with a connection, using it while another thread destroys or
/// moves the router counts as using the router.
template <class Router>
class scoped_block {
  using traits = block_traits<Router>;
  static_assert(traits::served,
                "routekit::scoped_block<Router> needs a routekit::router<T, Order> or a "
                "routekit::shared_router<T, Order> as Router");

 public:
  /// Holds nothing: `blocking()` is false, and its end does nothing.
  scoped_block() noexcept = default;

  /// Blocks `clone` in `router`, as `router.block(clone)` does, and holds
  /// that block; holds nothing when `router` does not hold `clone` (null
  /// included) or it is blocked already. Costs what `block` costs; a
  /// `router`'s first connection or scoped block also makes the token they
  /// reach it through (one allocation). If anything throws, nothing is
  /// blocked and nothing is held.
  scoped_block(Router& router, const destination<typename traits::record>* clone) {
    auto [token, serial] = router.block_for_scope(clone);
    if (serial == 0) return;
    token_ = std::move(token);
    clone_ = clone;
    serial_ = serial;
  }

  /// Takes over `other`'s block, leaving `other` holding nothing.
  scoped_block(scoped_block&& other) noexcept
      : token_(std::move(other.token_)),
        clone_(std::exchange(other.clone_, nullptr)),
        serial_(std::exchange(other.serial_, 0)) {}

  /// Ends the block this one holds, as the destructor does, then takes
  /// over `other`'s, leaving `other` holding nothing.
  scoped_block& operator=(scoped_block&& other) noexcept {
    if (this != &other) {
      unblock();
      token_ = std::move(other.token_);
      clone_ = std::exchange(other.clone_, nullptr);
      serial_ = std::exchange(other.serial_, 0);
    }
    return *this;
  }

  scoped_block(const scoped_block&) = delete;
  scoped_block& operator=(const scoped_block&) = delete;

  /// Ends the block, as `unblock()` does. If that needs memory and cannot
  /// get it, the program terminates, as for any exception leaving a
  /// `noexcept` destructor.
  ~scoped_block() { unblock(); }

  /// Whether it holds a block: from a construction that blocked, until
  /// `unblock()` or a move ends it, whatever became of the destination
  /// meanwhile.
  [[nodiscard]] bool blocking() const noexcept { return serial_ != 0; }

  /// The blocked clone, or null when it holds nothing.
  const destination<typename traits::record>* get() const noexcept { return clone_; }

  /// Ends the block early: unblocks the destination if it is still the
  /// registration this blocked and is blocked, then holds nothing. Does
  /// nothing when it holds nothing, when the destination is gone, or when
  /// its router is. If the unblock throws (`std::bad_alloc`), the block is
  /// still held and nothing has changed.
  void unblock() {
    if (serial_ == 0) return;
    if (const std::shared_ptr<detail::anchor> held = token_.lock();
        held && held->router != nullptr) {
      held->unblock(held->router, clone_, serial_);
    }
    token_.reset();
    clone_ = nullptr;
    serial_ = 0;
  }

 private:
  std::weak_ptr<detail::anchor> token_;
  const destination<typename traits::record>* clone_ = nullptr;
  std::uint64_t serial_ = 0;
};

/// Deduces the router from `scoped_block quiet(router, clone);`.
template <class T, class Order, class D>
scoped_block(router<T, Order>&, D*) -> scoped_block<router<T, Order>>;

/// The same, for a shared router.
template <class T, class Order, class D>
scoped_block(shared_router<T, Order>&, D*) -> scoped_block<shared_router<T, Order>>;

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SCOPED_BLOCK_HPP
