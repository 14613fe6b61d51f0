#ifndef ROUTEKIT_ROUTER_HPP
#define ROUTEKIT_ROUTER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <routekit/callable_destination.hpp>
#include <routekit/destination.hpp>

namespace routekit {

/// A concrete destination type that a `router<T>` can register: derived from
/// `destination<T>` and copy-constructible, since the router keeps a copy.
template <class D, class T>
concept destination_for = std::derived_from<D, destination<T>> && std::copy_constructible<D>;

namespace detail {

// A destination type `D`, passed as `Arg` (D, D& or const D&), that can be
// cloned from it: copied from an lvalue, moved from an rvalue.
template <class Arg, class T>
concept clonable_from = std::derived_from<std::remove_cvref_t<Arg>, destination<T>> &&
    std::constructible_from<std::remove_cvref_t<Arg>, Arg>;

// What add_destination and set_default_destination take.
template <class Arg, class T>
concept accepted = clonable_from<Arg, T> || callable_for<Arg, T>;

// The type of the router's clone of `Arg`.
template <class Arg, class T>
using clone_type =
    std::conditional_t<std::derived_from<std::remove_cvref_t<Arg>, destination<T>>,
                       std::remove_cvref_t<Arg>, callable_destination<T, std::decay_t<Arg>>>;

}  // namespace detail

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
/// A router is neither copyable nor movable. Any number of threads may route
/// through one router at once (`distribute` is `const` and changes nothing),
/// as long as none changes it meanwhile; changing it while others route
/// needs the caller's own lock. The shared counts are plain integers, so
/// copying and releasing handles belongs to one thread at a time too.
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
    void destroy() noexcept {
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
      auto* const allocated = new std::size_t(1);
      static_cast<void>(guard.release());
      return allocated;
    }

    // Out of line on purpose: inlined into code where two handles share a
    // count, g++ 12 cannot tell that only the last release frees it and
    // warns of a use after free that cannot happen.
    [[gnu::noinline]] static void free_last_share(const std::size_t* shared_count,
                                                  destination<T>* shared_dest) noexcept {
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

  /// Registers a copy of `destination_object`, with `priority`, and returns the
  /// router's copy (the clone).
  ///
  /// `destination_object` is either
  /// - an object of a type `D` derived from `routekit::destination<T>`: the
  ///   clone is a `D` on the free store, copy-constructed from an lvalue or
  ///   move-constructed from an rvalue (so a move-only `D` is accepted as an
  ///   rvalue), and the result is a `D*`; or
  /// - a callable (lambda, function pointer, function object) taking a
  ///   `const T&` and returning something convertible to `bool`: the clone
  ///   is a `callable_destination<T, F>` holding the callable, copied or
  ///   moved in, and the result points to it.
  ///
  /// Nothing else is copied or moved. The clone is owned by the router and
  /// lives until the last handle sharing it is released; the returned
  /// pointer stays valid that long and identifies the clone to
  /// `remove_destination`. The caller's object is not referenced afterwards.
  /// Anything else is refused at compile time with one message.
  ///
  /// Cost: one clone, one counter, an amortised append, and a sift-up of
  /// O(log n) handle copies. The new destination moves up past every parent
  /// of strictly smaller priority, so it never overtakes an equal one.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the router is left as it was, with nothing
  /// leaked (an rvalue argument may have been moved from).
  ///
  /// Example:
  ///
  ///     routekit::router<int> r;
  ///     auto* evens = r.add_destination([](const int& n) { return n % 2 == 0; }, 1);
  ///     r.remove_destination(evens);
  template <class D>
  auto* add_destination(D&& destination_object, std::uint32_t priority) {
    static_assert(detail::accepted<D, T>,
                  "routekit::router<T>::add_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T> (an rvalue need only be movable), "
                  "or a callable taking a const T& whose result converts to "
                  "bool");
    using clone_type = detail::clone_type<D, T>;
    if constexpr (detail::accepted<D, T>) {
      auto* const clone = new clone_type(std::forward<D>(destination_object));
      const destination_handle added(clone, priority);
      destinations.push_back(added);
      sift_up(destinations.size() - 1);
      // The analyzer cannot see that the handle in `destinations` still
      // shares the clone when `added` lets go of it.
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
    } else {
      return static_cast<clone_type*>(nullptr);
    }
  }

  /// Installs a copy of `destination_object` as the default destination, which
  /// receives every record that all destinations decline; its answer is
  /// ignored. Accepts what `add_destination` accepts, clones it the same
  /// way and returns the clone. Releases the previous default, if any.
  /// Cost: one clone, one counter and one handle on the free store.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the previous default stays installed (an rvalue
  /// argument may have been moved from).
  template <class D>
  auto* set_default_destination(D&& destination_object) {
    static_assert(detail::accepted<D, T>,
                  "routekit::router<T>::set_default_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T> (an rvalue need only be movable), "
                  "or a callable taking a const T& whose result converts to "
                  "bool");
    using clone_type = detail::clone_type<D, T>;
    if constexpr (detail::accepted<D, T>) {
      auto* const clone = new clone_type(std::forward<D>(destination_object));
      const destination_handle installed(clone, 0);
      destination_handle* const previous = default_destination;
      default_destination = new destination_handle(installed);
      delete previous;
      return clone;
    } else {
      return static_cast<clone_type*>(nullptr);
    }
  }

  /// Removes the destination whose clone is `clone` (as returned by
  /// `add_destination`) and releases the router's share of it: the clone is
  /// deleted here unless a handle the user copied still shares it.
  ///
  /// Returns `false`, and changes nothing, when `clone` is null or is not
  /// the `dest` of any handle in `destinations` (never added, or already
  /// removed). Were one clone held by several handles, the first in storage
  /// order is removed.
  ///
  /// Effect on the trying order: the last handle is assigned into the freed
  /// index and the array shrinks by one. Then, if that handle's priority is
  /// strictly larger than its parent's, it moves up as in `add_destination`;
  /// otherwise it moves down, each step into the larger of its children
  /// while that child's priority is strictly larger than its own (the left
  /// child when the two are equal). Every other handle keeps its count.
  ///
  /// Cost: O(n) to find the handle, O(log n) handle copies to repair the
  /// heap; no allocation, no exception. Must not be called by a destination
  /// of this router while the router is offering it a record.
  bool remove_destination(const destination<T>* clone) noexcept {
    if (clone == nullptr) return false;
    std::size_t hole = 0;
    while (hole < destinations.size() && destinations[hole].dest != clone) ++hole;
    if (hole == destinations.size()) return false;

    destinations[hole] = destinations.back();
    destinations.pop_back();
    if (hole == destinations.size()) return true;  // the last one was removed
    if (hole > 0 && destinations[(hole - 1) / 2] < destinations[hole]) {
      sift_up(hole);
    } else {
      sift_down(hole);
    }
    return true;
  }

  /// Releases the default destination, if one is installed, and says
  /// whether there was one. The clone is deleted unless a handle the user
  /// copied still shares it. O(1); no allocation, no exception.
  bool remove_default_destination() noexcept {
    if (default_destination == nullptr) return false;
    destination_handle* const removed = default_destination;
    default_destination = nullptr;
    delete removed;
    return true;
  }

  /// Routes the record at `position` (any iterator or pointer whose `*`
  /// yields a `T`).
  ///
  /// Offers the record to each destination in storage order and stops at
  /// the first that returns `true`. If none does (an empty router included),
  /// offers it to the default destination, if installed, and ignores its
  /// answer. O(n) virtual calls at most; no allocation. An exception thrown
  /// by a destination propagates to the caller; the router and its
  /// destinations are unchanged by it.
  ///
  /// Threads: `distribute` reads the router and changes nothing of it, so
  /// any number of threads may call it on the same router at once, provided
  /// none changes the router meanwhile (adding, removing, installing a
  /// default, copying or releasing its handles); a destination offered
  /// records from several threads must itself be safe for that. Changing a
  /// router while other threads route through it needs the caller's own
  /// lock, such as a `std::shared_mutex`: routing under a shared lock,
  /// changing under an exclusive one.
  ///
  /// A destination must not change the router that is offering it a record
  /// (add or remove destinations, install or remove a default).
  template <class Position>
  void distribute(Position position) const {
    const T& record = *position;
    for (const destination_handle& handle : destinations) {
      if (handle.dest->distribute(record)) return;
    }
    if (default_destination != nullptr) {
      default_destination->dest->distribute(record);
    }
  }

 private:
  // Moves the handle at `hole` up past every parent of strictly smaller
  // priority, so equal priorities never overtake each other.
  void sift_up(std::size_t hole) noexcept {
    const destination_handle value = destinations[hole];
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(destinations[parent] < value)) break;
      destinations[hole] = destinations[parent];
      hole = parent;
    }
    destinations[hole] = value;
  }

  // Moves the handle at `hole` down, each step into the larger child (the
  // left one on a tie) while that child's priority is strictly larger.
  void sift_down(std::size_t hole) noexcept {
    const std::size_t size = destinations.size();
    const destination_handle value = destinations[hole];
    for (std::size_t child = 2 * hole + 1; child < size; child = 2 * hole + 1) {
      if (child + 1 < size && destinations[child] < destinations[child + 1]) ++child;
      if (!(value < destinations[child])) break;
      destinations[hole] = destinations[child];
      hole = child;
    }
    destinations[hole] = value;
  }
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_ROUTER_HPP
