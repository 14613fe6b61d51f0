#ifndef ROUTEKIT_ROUTER_HPP
#define ROUTEKIT_ROUTER_HPP

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <routekit/destination.hpp>

namespace routekit {

/// A concrete destination type that a `router<T>` can register: derived from
/// `destination<T>` and copy-constructible, since the router keeps a copy.
template <class D, class T>
concept destination_for =
    std::derived_from<D, destination<T>> && std::copy_constructible<D>;

/// Routes records of type `T` to prioritised destinations.
///
/// The router owns a copy (a clone on the free store) of every destination
/// registered with it, and keeps them in `destinations` as a binary max-heap
/// on priority. Each record is offered to the destinations in the heap's
/// storage order, index 0 upward, until one accepts it; if none does, it goes
/// to the default destination, if one is installed.
///
/// The storage order starts with a destination of the highest priority but is
/// not sorted beyond that: priorities added as 0, 1, 2 are stored, and tried,
/// as 2, 0, 1. Equal priorities keep their insertion order among themselves
/// unless a later, higher priority moves past them.
///
/// A router is neither copyable nor movable, and not thread-safe: the shared
/// counts are plain integers, so a router, its handles and its destinations
/// belong to one thread.
///
/// Example:
///
///     struct printer : routekit::destination<int> {
///       bool distribute(const int& n) override { std::cout << n << '\n'; return true; }
///     };
///     routekit::router<int> r;
///     r.add_destination(printer{}, 1);
///     std::vector<int> records{1, 2, 3};
///     for (auto it = records.begin(); it != records.end(); ++it) r.distribute(it);
template <class T>
class router {
 public:
  /// A shared, owning reference to one destination, with its priority.
  ///
  /// Every handle sharing `dest` shares one `count`, which holds the number
  /// of live handles sharing it; the last handle released frees the counter
  /// and deletes the destination. Copying and assigning never allocate and
  /// never throw.
  class destination_handle {
   public:
    /// The destination, owned jointly by the handles sharing it. May be null
    /// in a handle of the user's own; never null in a handle held by a router.
    destination<T>* dest;
    /// Number of handles sharing `dest`, on the free store. Null only after
    /// `destroy`.
    std::size_t* count;
    /// Larger is tried earlier.
    std::uint32_t priority;

    /// Takes ownership of `destination_pointer` (which may be null) with a
    /// new count of 1: one allocation. If that allocation throws, the
    /// destination is deleted before the exception propagates, so it never
    /// leaks.
    destination_handle(destination<T>* destination_pointer,
                       std::uint32_t destination_priority) try
        : dest(destination_pointer),
          count(new std::size_t(1)),
          priority(destination_priority) {
    } catch (...) {
      delete destination_pointer;
    }

    /// Shares `other`'s destination: one more in the shared count. O(1).
    destination_handle(const destination_handle& other) noexcept
        : dest(other.dest), count(other.count), priority(other.priority) {
      if (count != nullptr) ++*count;
    }

    /// Releases this handle's share, then shares `other`'s destination. O(1),
    /// plus the destination's destructor when this was its last share. The
    /// source's count goes up first, so assigning a handle to itself changes
    /// nothing.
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
    void destroy() noexcept {
      if (count != nullptr && --*count == 0) free_last_share(count, dest);
      count = nullptr;
      dest = nullptr;
    }

    /// Orders handles by priority alone; the heap uses nothing else.
    friend bool operator<(const destination_handle& a,
                          const destination_handle& b) noexcept {
      return a.priority < b.priority;
    }

   private:
    // Out of line on purpose: inlined into code where two handles share a
    // count, g++ 12 cannot tell that only the last release frees it and
    // warns of a use after free that cannot happen.
    [[gnu::noinline]] static void free_last_share(
        std::size_t* shared_count, destination<T>* shared_dest) noexcept {
      delete shared_count;
      delete shared_dest;
    }
  };

  /// Every registered destination, as a binary max-heap on priority: the
  /// handle at i > 0 has a priority not larger than the one at (i - 1) / 2.
  std::vector<destination_handle> destinations;
  /// The fallback for records that every destination declines; owned by the
  /// router, null unless one is installed.
  destination_handle* default_destination = nullptr;

  /// An empty router: no destinations, no default. Allocates nothing.
  router() = default;
  /// Routers own their destinations alone and are never copied.
  router(const router&) = delete;
  router& operator=(const router&) = delete;

  /// Releases the default destination once, then every handle in storage
  /// order: O(n). A destination is deleted here unless a handle the user
  /// copied still shares it.
  ~router() {
    delete default_destination;
    default_destination = nullptr;
    for (destination_handle& handle : destinations) handle.destroy();
  }

  /// Registers a copy of `destination_object` with `priority`.
  ///
  /// The router clones the object onto the free store as its own concrete
  /// type `D` and owns the clone; the caller's object is not referenced
  /// afterwards. Cost: one clone, one counter, an amortised append, and a
  /// sift-up of O(log n) handle copies.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the router is left as it was, with nothing leaked.
  template <class D>
  void add_destination(const D& destination_object, std::uint32_t priority) {
    static_assert(destination_for<D, T>,
                  "routekit::router<T>::add_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T>");
    if constexpr (destination_for<D, T>) {
      const destination_handle added(new D(destination_object), priority);
      destinations.push_back(added);
      sift_up();
    }
  }

  /// Installs a copy of `destination_object` as the default destination,
  /// which receives every record that all destinations decline; its answer is
  /// ignored. Releases the previous default, if any. Cost: one clone, one
  /// counter and one handle on the free store.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the previous default stays installed.
  template <class D>
  void set_default_destination(const D& destination_object) {
    static_assert(destination_for<D, T>,
                  "routekit::router<T>::set_default_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T>");
    if constexpr (destination_for<D, T>) {
      const destination_handle installed(new D(destination_object), 0);
      destination_handle* const previous = default_destination;
      default_destination = new destination_handle(installed);
      delete previous;
    }
  }

  /// Routes the record at `position` (any iterator or pointer whose `*`
  /// yields a `T`).
  ///
  /// Offers the record to each destination in storage order and stops at
  /// the first that returns `true`. If none does (an empty router included),
  /// offers it to the default destination, if installed, and ignores its
  /// answer. O(n) virtual calls at most. An exception thrown by a destination
  /// propagates to the caller; the router and its destinations are unchanged
  /// by it. A destination must not add destinations to, or install a default
  /// in, the router that is offering it a record.
  template <class Position>
  void distribute(Position position) {
    const T& record = *position;
    for (const destination_handle& handle : destinations) {
      if (handle.dest->distribute(record)) return;
    }
    if (default_destination != nullptr) {
      default_destination->dest->distribute(record);
    }
  }

 private:
  // Restores the heap after an append: the new last handle moves up past
  // every parent of strictly smaller priority, so equal priorities never
  // overtake each other.
  void sift_up() noexcept {
    std::size_t hole = destinations.size() - 1;
    const destination_handle value = destinations[hole];
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(destinations[parent] < value)) break;
      destinations[hole] = destinations[parent];
      hole = parent;
    }
    destinations[hole] = value;
  }
};

}  // namespace routekit

#endif  // ROUTEKIT_ROUTER_HPP
