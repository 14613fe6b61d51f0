// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DESTINATION_HANDLE_HPP
#define ROUTEKIT_DESTINATION_HANDLE_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <routekit/destination.hpp>

namespace routekit {

namespace detail {

// What a handle's `count` points to: the count, and beside it, in the same
// allocation, the serial of the router registration the handle was made
// for (0 for any other handle), which tells that registration apart from a
// later one whose clone has the same address. The allocator hands out the
// same room for 8 bytes as for 16, so the serial costs a router nothing.
struct share_cell {
  std::size_t count;
  std::uint64_t serial;
};

// The serial in the cell that a count made by destination_handle's
// constructor lies at the start of (the count is the cell's first member,
// so the two addresses are one), and its setter.
inline std::uint64_t serial_beside(const std::size_t* count) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<const share_cell*>(count)->serial;
}
// The cell is written through the count's address, which the analyzer
// does not follow.
// NOLINTNEXTLINE(readability-non-const-parameter)
inline void set_serial_beside(std::size_t* count, std::uint64_t serial) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  reinterpret_cast<share_cell*>(count)->serial = serial;
}

}  // namespace detail

/// A shared, owning reference to one destination, with its priority.
///
/// Every handle sharing `dest` shares one `count`, which holds the number
/// of live handles sharing it; the last handle released frees the counter
/// and deletes the destination. Copying and assigning never allocate and
/// never throw.
///
/// A `router<T, Order>` holds one handle per destination, and names this
/// type `router<T, Order>::destination_handle`, for either order.
template <class T>
class destination_handle {
 public:
  /// The destination, owned jointly by the handles sharing it. May be null
  /// in a handle of the user's own; never null in a handle held by a router.
  destination<T>* dest;
  /// Number of handles sharing `dest`, on the free store. Null only after
  /// `destroy`. The constructor allocates it with a few bytes beside it for
  /// the router's own use.
  std::size_t* count;
  /// Larger is tried earlier.
  std::uint32_t priority;

  /// Takes ownership of `destination_pointer` (which may be null) with a
  /// new count of 1: one allocation. If that allocation fails, the
  /// destination is deleted before the failure propagates, so it never
  /// leaks.
  destination_handle(destination<T>* destination_pointer, std::uint32_t destination_priority)
      : dest(destination_pointer),
        count(new_count_for(destination_pointer)),
        priority(destination_priority) {}

  /// Shares `other`'s destination: one more in the shared count. O(1).
  destination_handle(const destination_handle& other) noexcept
      : dest(other.dest), count(other.count), priority(other.priority) {
    if (count != nullptr) ++*count;
  }

  /// Releases this handle's share, then shares `other`'s destination. O(1),
  /// plus the destination's destructor when this was its last share. The
  /// source's count goes up first, so assigning a handle to itself changes
  /// nothing.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the increment comes first
  destination_handle& operator=(const destination_handle& other) noexcept {
    // Read the source before destroy() empties this handle, which may be
    // the source itself.
    destination<T>* const shared_dest = other.dest;
    std::size_t* const shared_count = other.count;
    const std::uint32_t shared_priority = other.priority;
    if (shared_count != nullptr) ++*shared_count;
    destroy();
    dest = shared_dest;
    count = shared_count;
    priority = shared_priority;
    return *this;
  }

  /// Releases this handle's share, as `destroy` does.
  ~destination_handle() { destroy(); }

  /// Releases this handle's share: when it was the last one, frees the
  /// counter and deletes the destination. The handle is left empty (both
  /// pointers null), so releasing it again, or destroying it afterwards,
  /// does nothing more.
  [[gnu::always_inline]] void destroy() noexcept {
    if (count != nullptr && --*count == 0) free_last_share(count, dest);
    count = nullptr;
    dest = nullptr;
  }

  /// Orders handles by priority alone; the heap uses nothing else.
  friend bool operator<(const destination_handle& a, const destination_handle& b) noexcept {
    return a.priority < b.priority;
  }

 private:
  // A new count of 1 for `owned`, which is deleted if the allocation
  // throws. A guard rather than a try block, so that the header also
  // compiles with exceptions turned off.
  static std::size_t* new_count_for(destination<T>* owned) {
    std::unique_ptr<destination<T>> guard(owned);
    auto* const allocated = ::new (::operator new(sizeof(detail::share_cell)))
        detail::share_cell{.count = 1, .serial = 0};
    static_cast<void>(guard.release());
    return &allocated->count;
  }

  // Out of line on purpose: inlined into code where two handles share a
  // count, g++ 12 cannot tell that only the last release frees it and
  // warns of a use after free that cannot happen.
  [[gnu::noinline]] static void free_last_share(std::size_t* shared_count,
                                                destination<T>* shared_dest) noexcept {
    // The cell is trivial, so its storage goes without a destructor call;
    // freed as raw storage, a count made otherwise (new std::size_t) goes
    // as well.
    ::operator delete(shared_count);
    delete shared_dest;
  }
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DESTINATION_HANDLE_HPP
