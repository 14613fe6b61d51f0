// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_CONNECTION_HPP
#define ROUTEKIT_CONNECTION_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <cstdint>
#include <memory>
#include <utility>

#include <routekit/detail/anchor.hpp>

/// @file
/// `routekit::connection`: a registration's identity, which a later
/// destination can never be mistaken for.

namespace routekit {

class connection;

/// Asks for the end of a registration that does not wait for the routings
/// on other threads: `scoped_registration(router, clone, routekit::no_wait)`
/// and `reset(routekit::no_wait)`.
struct no_wait_t {
  explicit no_wait_t() = default;
};
/// The `no_wait_t` value.
inline constexpr no_wait_t no_wait{};

namespace detail {

// A connection to the registration of `clone` whose serial is `serial`, in
// the router that `anchor` names. For the routers alone.
inline connection make_connection(std::weak_ptr<anchor> anchor, const void* clone,
                                  std::uint64_t serial) noexcept;

}  // namespace detail

/// A copyable, weak identity of one registration: the destination it names
/// stays registered as long as the router holds it, whatever becomes of the
/// connection, and no other destination ever answers to it, not even a
/// later clone that the allocator places at the same address.
///
/// `router::connection_for(clone)` and `shared_router::connection_for(clone)`
/// return one; a default-constructed one names nothing. It refers to the router through a small
/// shared token, so it may outlive the router, and follows it when the router is moved.
///
/// Like the router it names, a connection to a `router` is for the thread
/// that changes that router (or for callers who serialise access to it); a
/// connection to a `shared_router` may be tested and used on any thread
/// (see `shared_router::connection_for`). Copying and destroying one is
/// safe from anywhere.
class connection {
 public:
  /// Names nothing: `connected()` is false and `disconnect()` does nothing.
  connection() noexcept = default;

  /// Whether the router still holds the registration (blocked or not).
  /// False once it was removed by any means, once the router was cleared
  /// or destroyed, and for an empty connection.
  [[nodiscard]] bool connected() const noexcept {
    const std::shared_ptr<detail::anchor> held = anchor_.lock();
    return held && held->router != nullptr && held->holds(held->router, clone_, serial_);
  }

  /// Removes the registration from its router, as `remove_destination`
  /// would, and returns `true`; returns `false` and does nothing when the
  /// registration is gone already (removed, cleared, or its router
  /// destroyed) or the connection is empty. Inside a routing of the router
  /// it may throw `std::bad_alloc`, as `remove_destination` may, and then
  /// changes nothing.
  bool disconnect() {
    const std::shared_ptr<detail::anchor> held = anchor_.lock();
    return held && held->router != nullptr && held->remove(held->router, clone_, serial_);
  }

  /// Removes the registration as `disconnect()` does, then, for a
  /// `shared_router`, returns once no routing on another thread is inside
  /// the destination or can still offer it a record: it waits also when
  /// the registration was gone already (removed, cleared or disconnected
  /// elsewhere), since its destination may still be running. So what the
  /// destination refers to may be destroyed as soon as it returns. Returns
  /// what `disconnect()` would. For a `router`, it is `disconnect()`.
  ///
  /// The wait covers the routings on other threads that began before the
  /// removal (of any shared router); the calling thread's own routings are
  /// left out, having stopped offering the destination already. Its cost,
  /// with no routing in flight: the removal, one heavy fence (a
  /// `membarrier` call) and one pass over the threads' slots; with routings
  /// in flight, it lasts until the last of them leaves (see BENCHMARKS.md).
  ///
  /// It deadlocks where it waits for itself: called while holding anything
  /// that such a routing may wait for (a lock of yours that destinations
  /// take, another shared router's `modify`, a thread join). Inside a
  /// routing it waits too; two threads that each end a registration from
  /// inside routings could wait for each other's routing for ever, and that
  /// cycle stops the program with one line, in every build. Inside `modify`
  /// of the same router it stops the program, as every change does there.
  bool disconnect_and_wait() {
    const std::shared_ptr<detail::anchor> held = anchor_.lock();
    if (!held || held->router == nullptr) return false;
    if (held->end == nullptr) return held->remove(held->router, clone_, serial_);
    return held->end(held->router, clone_, serial_);
  }

  /// Whether both name the same registration (two empty ones do).
  friend bool operator==(const connection& a, const connection& b) noexcept {
    return a.clone_ == b.clone_ && a.serial_ == b.serial_ && !a.anchor_.owner_before(b.anchor_) &&
           !b.anchor_.owner_before(a.anchor_);
  }

 private:
  /// @cond internal
  // The routers make connections through this.
  friend connection detail::make_connection(std::weak_ptr<detail::anchor>, const void*,
                                            std::uint64_t) noexcept;
  /// @endcond

  connection(std::weak_ptr<detail::anchor> anchor, const void* clone, std::uint64_t serial) noexcept
      : anchor_(std::move(anchor)), clone_(clone), serial_(serial) {}

  std::weak_ptr<detail::anchor> anchor_;
  const void* clone_ = nullptr;
  std::uint64_t serial_ = 0;
};

inline connection detail::make_connection(std::weak_ptr<anchor> anchor, const void* clone,
                                          std::uint64_t serial) noexcept {
  return {std::move(anchor), clone, serial};
}

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_CONNECTION_HPP
