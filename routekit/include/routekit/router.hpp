// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_ROUTER_HPP
#define ROUTEKIT_ROUTER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <routekit/callable_destination.hpp>
#include <routekit/destination.hpp>

#if !defined(NDEBUG) && (defined(__cpp_rtti) || defined(__GXX_RTTI))
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif
#define ROUTEKIT_CHECK_SLICING 1
#else
#define ROUTEKIT_CHECK_SLICING 0
#endif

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

// An lvalue `T`, or an lvalue of a class derived from `T`, as `*` on a
// position yields it.
template <class R, class T>
concept lvalue_record = std::is_lvalue_reference_v<R> &&
    (std::same_as<std::remove_cvref_t<R>, T> ||
     std::derived_from<std::remove_cvref_t<R>, T>)&&std::is_convertible_v<R, const T&>;

// What add_destination takes.
template <class Arg, class T>
concept accepted = clonable_from<Arg, T> || callable_for<Arg, T>;

// What set_default_destination takes: the default's answer is ignored, so a
// callable returning nothing will do there too.
template <class Arg, class T>
concept accepted_as_default = accepted<Arg, T> || void_callable_for<Arg, T>;

// The type of the router's clone of `Arg`.
template <class Arg, class T>
using clone_type =
    std::conditional_t<std::derived_from<std::remove_cvref_t<Arg>, destination<T>>,
                       std::remove_cvref_t<Arg>, callable_destination<T, std::decay_t<Arg>>>;

// What every entry of a retired array points at once its destination has
// been removed: it declines everything and is never deleted.
template <class T>
class declining_destination final : public destination<T> {
 public:
  bool distribute(const T&) override { return false; }
};

template <class T>
inline declining_destination<T> removed_destination{};

#if ROUTEKIT_CHECK_SLICING
// The name the compiler gives `type`, as it would print it.
inline void print_type_name(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* const readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::fputs(status == 0 && readable != nullptr ? readable : type.name(), stderr);
  std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle mallocs it
#else
  std::fputs(type.name(), stderr);
#endif
}

// Stops the program when `object`, registered as a `D`, is really of a type
// derived from `D`: its clone would be a `D`, sliced.
template <class D>
void refuse_slicing(const D& object) {
  if constexpr (!std::is_final_v<D>) {
    if (typeid(object) == typeid(D)) return;
    std::fputs("routekit: registering a ", stderr);
    print_type_name(typeid(D));
    std::fputs(" that is really a ", stderr);
    print_type_name(typeid(object));
    std::fputs(" would slice it; pass it as its own type\n", stderr);
    std::abort();
  }
}
#endif

}  // namespace detail

/// A position that `router<T>::distribute` takes: an iterator or pointer
/// whose `*` yields an lvalue `T`, or an lvalue of a class derived from `T`,
/// so that the record is passed on as it is, never converted.
template <class P, class T>
concept position_of = requires(P& position) {
  { *position } -> detail::lvalue_record<T>;
};

/// The default order of a `router`: its destinations are kept as a binary
/// max-heap on priority and tried in the heap's storage order. The first
/// one tried has the highest priority; beyond it the order is the heap's
/// layout, not sorted: priorities added as 1 to 5 are tried 5, 4, 2, 1, 3.
/// Adding, removing and changing a priority cost O(log n) handle copies.
struct heap_order {};

/// A strict order for a `router`: its destinations are kept, and tried, in
/// descending priority, and equal priorities in the order in which they
/// took that priority. Priorities added as 1 to 5 are tried 5, 4, 3, 2, 1.
/// Adding, removing and changing a priority cost O(n) handle copies; routing
/// costs the same as with `heap_order`.
struct priority_order {};

/// The orders a `router` can keep its destinations in.
template <class Order>
concept destination_order = std::same_as<Order, heap_order> || std::same_as<Order, priority_order>;

/// Routes records of type `T` to prioritised destinations.
///
/// The router owns a copy (a clone on the free store) of every destination
/// registered with it, and keeps them in the `Order` it is given. Each
/// record is offered to the destinations in storage order, index 0 upward,
/// until one accepts it; if none does, it goes to the default destination,
/// if one is installed.
///
/// With `heap_order` (the default), the destinations are a binary max-heap
/// on priority: the storage order starts with a destination of the highest
/// priority but is not sorted beyond that: priorities added as 0, 1, 2 are
/// stored, and tried, as 2, 0, 1. Equal priorities keep their insertion
/// order among themselves unless a later, higher priority moves past them.
/// With `priority_order`, they are tried in strictly descending priority,
/// equal ones in the order in which they took that priority.
///
/// **Changes from inside a destination.** While the router offers a record
/// to a destination (or to its default), that destination, or anything it
/// calls on the same thread, may call every changing operation of this
/// router and may route further records through it. Each change takes effect
/// at once: `handles()`, `size()`, `find()` and the results of the operations
/// are what the same changes made outside any routing would give. The record
/// being routed is offered only to destinations that were registered when its
/// routing began, in that moment's order, skipping any removed since;
/// destinations added and priorities changed meanwhile count from the next
/// record. It goes to the default only if the default installed when its
/// routing began is still installed. A clone removed meanwhile is not
/// deleted while any of its calls runs: it goes when the outermost routing
/// of this router on this thread ends (unless a user's handle still shares
/// it), so a destination may read its own members after removing itself.
/// While a routing is under way, a clone's `*count` may include shares that
/// the routing holds. A change made inside a routing may allocate (a copy of
/// the array the routing walks); if that fails, `std::bad_alloc` reaches the
/// caller and the router and the routing are as they were.
///
/// Still forbidden: destroying or moving a router while it routes (as with
/// the standard containers), and a destination's destructor changing the
/// router that is releasing it. Destructors of destinations run only when
/// the router is consistent again.
///
/// **Threads.** Any number of threads may route through one router at once
/// (`distribute` is `const`), as long as none changes it meanwhile; changing
/// it while others route needs the caller's own lock, shared for routing and
/// exclusive for changes. Changes from inside a destination are for a router
/// that one thread uses at a time, or whose users serialise access: under
/// such a lock, a destination cannot take the exclusive lock while its own
/// routing holds a shared one. The routings in progress are tracked per
/// thread, in one chain per router type: routings and changes must go
/// through one copy of routekit's code, which hidden visibility across
/// shared libraries would split. The shared counts are plain integers, so
/// copying and releasing handles belongs to one thread at a time too.
///
/// A router is movable but not copyable.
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
template <class T, destination_order Order = heap_order>
class router {
 public:
  /// The type of the records routed.
  using record_type = T;
  /// The order the destinations are kept and tried in.
  using order_type = Order;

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

  /// An empty router: no destinations, no default. Allocates nothing.
  router() = default;
  /// Routers own their destinations alone and are never copied.
  router(const router&) = delete;
  /// Routers own their destinations alone and are never copied.
  router& operator=(const router&) = delete;

  /// Takes over `other`'s destinations and default, as they are; `other` is
  /// left empty and usable. O(1), no allocation. Neither router may be
  /// routing.
  router(router&& other) noexcept
      : destinations(std::move(other.destinations)),
        default_destination(std::exchange(other.default_destination, nullptr)) {}

  /// Releases what this router held, as the destructor does, and takes over
  /// `other`'s destinations and default; `other` is left empty and usable.
  /// O(n) for the release, no allocation. Neither router may be routing.
  router& operator=(router&& other) noexcept {
    if (this != &other) {
      std::vector<destination_handle> held;
      held.swap(destinations);
      destination_handle* const held_default = std::exchange(default_destination, nullptr);
      destinations.swap(other.destinations);
      default_destination = std::exchange(other.default_destination, nullptr);
      release(held_default, held);
    }
    return *this;
  }

  /// Releases the default destination once, then every handle in storage
  /// order: O(n). A destination is deleted here unless a handle the user
  /// copied still shares it. Must not run while the router is routing.
  ~router() { release(std::exchange(default_destination, nullptr), destinations); }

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
  /// `remove_destination` and `set_priority`. The caller's object is not
  /// referenced afterwards. Anything else is refused at compile time with
  /// one message.
  ///
  /// An object whose dynamic type is not `D` (a derived destination passed
  /// through a reference to its base) would be sliced: unless `NDEBUG` is
  /// defined (and with RTTI on), the program then stops, before anything is
  /// cloned, with one line on standard error naming both types.
  ///
  /// Where it goes: with `heap_order`, it moves up from the end past every
  /// parent of strictly smaller priority (a sift-up of O(log n) handle
  /// copies); with `priority_order`, past every handle of strictly smaller
  /// priority (O(n) handle copies). Either way it never overtakes an equal
  /// one.
  ///
  /// Cost: one clone, one counter, an amortised append, and the handle
  /// copies above. Inside a routing that walks the current array, the
  /// router first moves to a copy of it (O(n) handle copies, three more
  /// allocations); the new destination is offered records from the next
  /// one.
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
      auto* const clone = make_clone<clone_type>(std::forward<D>(destination_object));
      const destination_handle added(clone, priority);
      change_array(find_routings(), 1, [&added](std::vector<destination_handle>& handles) {
        handles.push_back(added);
        place_last(handles);
      });
      // The analyzer cannot see that the handle in the array still shares
      // the clone when `added` lets go of it.
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
    } else {
      return static_cast<clone_type*>(nullptr);
    }
  }

  /// Installs a copy of `destination_object` as the default destination, which
  /// receives every record that all destinations decline; its answer is
  /// ignored. Accepts what `add_destination` accepts, and also a callable
  /// whose result is `void`; clones it the same way (with the same check
  /// against slicing) and returns the clone. Releases the previous default,
  /// if any. Cost: one clone, one counter and one handle on the free store.
  ///
  /// Inside a routing of this router, the previous default is kept until the
  /// outermost routing ends (one more allocation), and neither it nor the
  /// new one is offered the records being routed.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the previous default stays installed (an rvalue
  /// argument may have been moved from).
  template <class D>
  auto* set_default_destination(D&& destination_object) {
    static_assert(detail::accepted_as_default<D, T>,
                  "routekit::router<T>::set_default_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T> (an rvalue need only be movable), "
                  "or a callable taking a const T& whose result converts to "
                  "bool (or, for the default, is void)");
    using clone_type = detail::clone_type<D, T>;
    if constexpr (detail::accepted_as_default<D, T>) {
      auto* const clone = make_clone<clone_type>(std::forward<D>(destination_object));
      const destination_handle installed(clone, 0);
      const routings found = find_routings();
      std::unique_ptr<retired> keeper;
      if (found.in_progress && default_destination != nullptr) {
        keeper = std::make_unique<retired>();
      }
      destination_handle* const previous =
          std::exchange(default_destination, new destination_handle(installed));
      if (!found.in_progress) {
        delete previous;
      } else {
        default_changed();
        if (keeper) keep_default(std::move(keeper), previous);
      }
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the new default shares it
    } else {
      return static_cast<clone_type*>(nullptr);
    }
  }

  /// Removes the destination whose clone is `clone` (as returned by
  /// `add_destination`) and releases the router's share of it: the clone is
  /// deleted here, once the router is consistent again, unless a handle the
  /// user copied still shares it or a routing in progress still holds it.
  ///
  /// Returns `false`, and changes nothing, when `clone` is null or is not
  /// held by any of the router's handles (never added, already removed, or
  /// the default).
  ///
  /// Effect on the trying order: with `heap_order`, the last handle is
  /// assigned into the freed index and the array shrinks by one. Then, if
  /// that handle's priority is strictly larger than its parent's, it moves
  /// up as in `add_destination`; otherwise it moves down, each step into the
  /// larger of its children while that child's priority is strictly larger
  /// than its own (the left child when the two are equal). With
  /// `priority_order`, the others keep their order. Every other handle keeps
  /// its count.
  ///
  /// Cost: O(n) to find the handle; O(log n) handle copies to repair the
  /// heap, or O(n) to close the gap in `priority_order`. Outside a routing
  /// of this router it allocates nothing and cannot throw. Inside one, the
  /// removed destination is offered nothing more, not even the records
  /// being routed; if a routing walks the current array, the router first
  /// moves to a copy of it (O(n) handle copies, three allocations), and
  /// `std::bad_alloc` from those leaves everything as it was.
  bool remove_destination(const destination<T>* clone) {
    const std::size_t hole = index_of(clone);
    if (hole == destinations.size()) return false;
    // Released last, so that the clone's destructor meets a consistent router.
    const destination_handle removed = destinations[hole];
    const routings found = find_routings();
    change_array(found, 0,
                 [hole](std::vector<destination_handle>& handles) { erase_at(handles, hole); });
    if (found.in_progress) stop_offering(clone);
    return true;
  }

  /// Releases the default destination, if one is installed, and says
  /// whether there was one. The clone is deleted unless a handle the user
  /// copied still shares it. O(1). Outside a routing of this router it
  /// allocates nothing and cannot throw; inside one, the default is kept
  /// until the outermost routing ends (one allocation, which leaves
  /// everything as it was if it fails) and is not offered the records being
  /// routed.
  bool remove_default_destination() {
    if (default_destination == nullptr) return false;
    const routings found = find_routings();
    if (!found.in_progress) {
      delete std::exchange(default_destination, nullptr);
    } else {
      auto keeper = std::make_unique<retired>();
      default_changed();
      keep_default(std::move(keeper), std::exchange(default_destination, nullptr));
    }
    return true;
  }

  /// Gives the destination whose clone is `clone` a new priority, and
  /// returns `true`; returns `false`, and changes nothing, for a null clone
  /// or one the router's handles do not hold (the default included).
  /// Setting the priority it already has changes nothing.
  ///
  /// Effect on the trying order: with `heap_order`, the handle moves up
  /// while its parent's priority is strictly smaller; otherwise it moves
  /// down, each step into the larger of its children (the left one on a
  /// tie) while that child's priority is strictly larger. With
  /// `priority_order`, it goes after every destination already holding its
  /// new priority.
  ///
  /// Cost: O(n) to find the handle; O(log n) handle copies with
  /// `heap_order`, O(n) with `priority_order`. Outside a routing of this
  /// router it allocates nothing and cannot throw. Inside one, the new
  /// priority counts from the next record; if a routing walks the current
  /// array, the router first moves to a copy of it (O(n) handle copies,
  /// three allocations), and `std::bad_alloc` from those leaves everything
  /// as it was.
  bool set_priority(const destination<T>* clone, std::uint32_t priority) {
    const std::size_t index = index_of(clone);
    if (index == destinations.size()) return false;
    if (destinations[index].priority == priority) return true;
    change_array(find_routings(), 0, [index, priority](std::vector<destination_handle>& handles) {
      handles[index].priority = priority;
      reposition(handles, index);
    });
    return true;
  }

  /// Releases the default, then every handle in storage order, as the
  /// destructor does, and leaves the router empty. O(n). A clone is deleted
  /// unless a handle the user copied still shares it.
  ///
  /// Outside a routing of this router it allocates nothing and cannot
  /// throw. Inside one, nothing removed is offered anything more, and what
  /// the routings in progress still hold is kept until the outermost one
  /// ends (up to two allocations, which leave everything as it was if they
  /// fail).
  void clear() {
    const routings found = find_routings();
    if (!found.in_progress) {
      std::vector<destination_handle> held;
      held.swap(destinations);
      release(std::exchange(default_destination, nullptr), held);
      return;
    }
    std::unique_ptr<retired> keeper;
    if (found.walks_live || default_destination != nullptr) keeper = std::make_unique<retired>();
    if (found.walks_live) keeper->removed = removed_slots(destinations.size());
    std::vector<destination_handle> released;
    if (default_destination != nullptr) {
      default_changed();
      keeper->fallback = std::exchange(default_destination, nullptr);
    }
    if (found.walks_live) {
      keeper->handles.swap(destinations);
      tell_routings(walks_retired);
    } else {
      released.swap(destinations);
    }
    if (keeper) keep(std::move(keeper));
    stop_offering(nullptr);
    for (destination_handle& handle : released) handle.destroy();
  }

  /// Routes the record at `position`: an iterator or pointer whose `*`
  /// yields an lvalue `T` (or an lvalue of a class derived from `T`).
  /// Anything else, such as a record passed directly or an iterator over
  /// another type, is refused at compile time, so nothing is converted.
  ///
  /// Offers the record to each destination in storage order and stops at
  /// the first that returns `true`. If none does (an empty router included),
  /// offers it to the default destination, if installed, and ignores its
  /// answer. O(n) virtual calls at most, plus a constant few instructions to
  /// note the routing on this thread's chain; no allocation. An exception
  /// thrown by a destination propagates to the caller, and any changes the
  /// destination made before throwing stand.
  ///
  /// A destination may change this router, or route through it again, while
  /// it is offered the record: see the class description for what then
  /// happens to the record being routed.
  ///
  /// Threads: any number of threads may call it on the same router at once,
  /// provided none changes the router meanwhile (adding, removing, changing
  /// priorities, installing a default, copying or releasing its handles); a
  /// destination offered records from several threads must itself be safe
  /// for that. Changing a router while other threads route through it needs
  /// the caller's own lock, such as a `std::shared_mutex`: routing under a
  /// shared lock, changing under an exclusive one.
  template <class Position>
  void distribute(Position position) const {
    static_assert(position_of<Position, T>,
                  "routekit::router<T>::distribute takes a position (an iterator or pointer) "
                  "whose * yields an lvalue T, or an lvalue of a class derived from T");
    if constexpr (position_of<Position, T>) {
      const T& record = *position;
      static_cast<void>(offer(record));
    }
  }

  /// Routes every record of `[first, last)`, in order, as
  /// `for (; first != last; ++first) distribute(first);` would: any pair of
  /// input iterators or pointers whose `*` yields an lvalue `T` (or an
  /// lvalue of a class derived from `T`). Each record is a routing of its
  /// own, so a change a destination makes counts from the next record.
  template <class Position>
  void distribute(Position first, Position last) const {
    for (; first != last; ++first) distribute(first);
  }

  /// Routes `record` exactly as `distribute` does (the same trying order,
  /// the same rules inside a routing, the same cost) and says where it went:
  /// - the clone that took it;
  /// - the default's clone, when it went to the default, whatever the
  ///   default answered;
  /// - null, when it was dropped.
  ///
  /// `record` is a `T`, or an object of a class derived from `T`; anything
  /// else is refused at compile time, so nothing converts. The result
  /// identifies the destination: if the taker removed itself while taking
  /// the record, it may already dangle when `route` returns. `const`, and as
  /// safe from many threads as `distribute`.
  template <class R>
  destination<T>* route(const R& record) const {
    static_assert(std::same_as<R, T> || std::derived_from<R, T>,
                  "routekit::router<T>::route takes a T, or an object of a class derived from T");
    if constexpr (std::same_as<R, T> || std::derived_from<R, T>) {
      return offer(record);
    } else {
      return nullptr;
    }
  }

  /// The router's handles in storage order, which is the trying order,
  /// read-only. A handle copied out shares ownership of its destination.
  /// Valid until the router next changes.
  std::span<const destination_handle> handles() const noexcept { return destinations; }

  /// The default destination's handle, or null when there is none.
  const destination_handle* default_handle() const noexcept { return default_destination; }

  /// How many destinations the router holds, the default not counted.
  std::size_t size() const noexcept { return destinations.size(); }

  /// Whether the router holds no destinations (it may still have a default).
  bool empty() const noexcept { return destinations.empty(); }

  /// Whether one of the router's handles holds `clone` (the default is not
  /// looked at). O(n).
  bool contains(const destination<T>* clone) const noexcept {
    return index_of(clone) != destinations.size();
  }

  /// The handle holding `clone`, through which its priority can be read, or
  /// null when no handle of the router holds it (the default is not looked
  /// at). O(n). Valid until the router next changes.
  const destination_handle* find(const destination<T>* clone) const noexcept {
    const std::size_t index = index_of(clone);
    return index == destinations.size() ? nullptr : &destinations[index];
  }

 private:
  // What the routings in progress on this thread keep of a router, until
  // the outermost routing of that router ends: an array that routings still
  // walk, and a default taken out meanwhile.
  struct retired {
    const router* owner = nullptr;
    retired* next = nullptr;
    std::vector<destination_handle> handles;
    // For each entry of `handles` pointed at removed_destination, its own
    // destination, to be restored before the handle is released.
    std::unique_ptr<destination<T>*[]> removed;
    destination_handle* fallback = nullptr;
  };

  // One routing in progress: a frame on distribute's stack, linked into a
  // chain per thread (and per router type) that the changing operations
  // consult. Kept to three words, since every record routed writes them.
  struct routing {
    routing* outer;
    const router* owner;
    // Set by the changing operations: whether the array this routing walks
    // is no longer the live one, and whether the default has changed.
    unsigned flags;
  };
  static constexpr unsigned walks_retired = 1;
  static constexpr unsigned default_replaced = 2;

  // This thread's routings in progress, innermost first, and what they
  // keep. One variable, so that code in a shared library, where reaching
  // thread-local storage takes a call, reaches both with one.
  struct thread_routings {
    routing* innermost = nullptr;
    retired* kept = nullptr;
  };
  static inline constinit thread_local thread_routings this_thread{};

  // Puts a routing on this thread's chain for as long as it lasts.
  class routing_scope {
   public:
    explicit routing_scope(const router* owner) noexcept : frame_{thread().innermost, owner, 0} {
      thread().innermost = &frame_;
    }
    ~routing_scope() {
      thread().innermost = frame_.outer;
      if (thread().kept != nullptr) [[unlikely]] {
        release_kept(frame_.owner);
      }
    }
    routing_scope(const routing_scope&) = delete;
    routing_scope& operator=(const routing_scope&) = delete;

    bool default_changed() const noexcept { return (frame_.flags & default_replaced) != 0; }

   private:
#if defined(__PIC__) && !defined(__PIE__)
    // In a shared library, reaching thread-local storage takes a call: find
    // it once per routing (26 instructions per record instead of 39).
    thread_routings& thread_ = this_thread;
    thread_routings& thread() const noexcept { return thread_; }
#else
    // Elsewhere it takes one instruction, fewer than keeping its address.
    static thread_routings& thread() noexcept { return this_thread; }
#endif
    routing frame_;
  };

  // Whether this router routes on this thread, and whether one of those
  // routings walks the live array.
  struct routings {
    bool in_progress = false;
    bool walks_live = false;
  };

  routings find_routings() const noexcept {
    routings found;
    for (const routing* r = this_thread.innermost; r != nullptr; r = r->outer) {
      if (r->owner != this) continue;
      found.in_progress = true;
      // A routing walks the live array until a change retires it; one that
      // walks an empty array reads nothing from it.
      if ((r->flags & walks_retired) == 0 && !destinations.empty()) found.walks_live = true;
    }
    return found;
  }

  // Offers `record` around and returns the clone that took it, the
  // default's clone when it went there, or null when it was dropped.
  destination<T>* offer(const T& record) const {
    // Changes made meanwhile never touch this array: a routing that walks it
    // keeps it (see change_array), so the walk reads straight from it.
    const destination_handle* const first = destinations.data();
    const destination_handle* const last = first + destinations.size();
    const routing_scope scope(this);
    for (const destination_handle* h = first; h != last; ++h) {
      destination<T>* const taker = h->dest;
      if (taker->distribute(record)) return taker;
    }
    if (default_destination == nullptr || scope.default_changed()) return nullptr;
    destination<T>* const fallback = default_destination->dest;
    fallback->distribute(record);
    return fallback;
  }

  template <class Clone, class Arg>
  static Clone* make_clone(Arg&& destination_object) {
#if ROUTEKIT_CHECK_SLICING
    if constexpr (std::derived_from<std::remove_cvref_t<Arg>, destination<T>>) {
      detail::refuse_slicing(destination_object);
    }
#endif
    return new Clone(std::forward<Arg>(destination_object));
  }

  // The index of the handle holding `clone`, or size() when none does.
  std::size_t index_of(const destination<T>* clone) const noexcept {
    if (clone == nullptr) return destinations.size();
    std::size_t index = 0;
    while (index < destinations.size() && destinations[index].dest != clone) ++index;
    return index;
  }

  // Applies `edit` (which may grow the array by up to `extra` handles, and
  // throws nothing else) to the live array. When a routing on this thread
  // walks that array, the edit goes to a copy instead, which becomes the
  // live array, and the routings keep the old one until the outermost ends.
  template <class Edit>
  void change_array(const routings& found, std::size_t extra, Edit edit) {
    if (!found.walks_live) {
      edit(destinations);
      return;
    }
    auto keeper = std::make_unique<retired>();
    keeper->removed = removed_slots(destinations.size());
    std::vector<destination_handle> next;
    next.reserve(destinations.size() + extra);
    next.assign(destinations.begin(), destinations.end());
    edit(next);
    keeper->handles.swap(destinations);
    destinations.swap(next);
    keep(std::move(keeper));
    tell_routings(walks_retired);
  }

  static std::unique_ptr<destination<T>* []> removed_slots(std::size_t size) {
    return std::make_unique<destination<T>*[]>(size);
  }

  // Releases a default (which may be null) and then every handle in storage
  // order, as the destructor does.
  static void release(destination_handle* fallback,
                      std::vector<destination_handle>& handles) noexcept {
    delete fallback;
    for (destination_handle& handle : handles) handle.destroy();
  }

  // Hands `keeper` to the routings in progress until the outermost ends.
  void keep(std::unique_ptr<retired> keeper) const noexcept {
    keeper->owner = this;
    keeper->next = this_thread.kept;
    this_thread.kept = keeper.release();
  }

  void keep_default(std::unique_ptr<retired> keeper, destination_handle* fallback) const noexcept {
    keeper->fallback = fallback;
    keep(std::move(keeper));
  }

  // Sets `flag` on this router's routings on this thread.
  void tell_routings(unsigned flag) const noexcept {
    for (routing* r = this_thread.innermost; r != nullptr; r = r->outer) {
      if (r->owner == this) r->flags |= flag;
    }
  }

  // Tells this router's routings on this thread that the default changed.
  void default_changed() const noexcept { tell_routings(default_replaced); }

  // Points every entry holding `clone` (every entry, for null) in the arrays
  // kept of this router at removed_destination, so that they offer it
  // nothing more; the entry's own destination is set aside for release.
  void stop_offering(const destination<T>* clone) const noexcept {
    destination<T>* const stand_in = &detail::removed_destination<T>;
    for (retired* k = this_thread.kept; k != nullptr; k = k->next) {
      if (k->owner != this) continue;
      for (std::size_t i = 0; i < k->handles.size(); ++i) {
        destination_handle& entry = k->handles[i];
        if (entry.dest == stand_in || (clone != nullptr && entry.dest != clone)) continue;
        k->removed[i] = entry.dest;
        entry.dest = stand_in;
      }
    }
  }

  // Once a routing of `owner` has ended: if it was the outermost one on this
  // thread, releases what the routings kept of `owner`.
  [[gnu::noinline]] static void release_kept(const router* owner) noexcept {
    for (const routing* r = this_thread.innermost; r != nullptr; r = r->outer) {
      if (r->owner == owner) return;
    }
    retired* mine = nullptr;
    for (retired** link = &this_thread.kept; *link != nullptr;) {
      retired* const k = *link;
      if (k->owner == owner) {
        *link = k->next;
        k->next = mine;
        mine = k;
      } else {
        link = &k->next;
      }
    }
    // Unlinked first, so that what the destructors do cannot reach them.
    while (mine != nullptr) {
      const std::unique_ptr<retired> k(mine);
      mine = k->next;
      delete k->fallback;
      for (std::size_t i = 0; i < k->handles.size(); ++i) {
        if (k->removed[i] != nullptr) k->handles[i].dest = k->removed[i];
        k->handles[i].destroy();
      }
    }
  }

  // Where a handle goes: the order's algorithms, on the live array or on a
  // copy of it. Each works by handle copies, and the caller holds a share
  // of any handle it takes out, so none of them deletes a destination.

  // Moves the new handle at the end into its place.
  static void place_last(std::vector<destination_handle>& handles) noexcept {
    if constexpr (std::same_as<Order, heap_order>) {
      sift_up(handles, handles.size() - 1);
    } else {
      insert_in_order(handles, handles.size() - 1);
    }
  }

  // Moves the handle at `index`, whose priority has just changed, into its
  // place.
  static void reposition(std::vector<destination_handle>& handles, std::size_t index) noexcept {
    if constexpr (std::same_as<Order, heap_order>) {
      repair(handles, index);
    } else {
      // Out, and in again after everything of its new priority.
      const destination_handle moved = handles[index];
      close_gap(handles, index);
      handles.back() = moved;
      insert_in_order(handles, handles.size() - 1);
    }
  }

  // Removes the handle at `hole`.
  static void erase_at(std::vector<destination_handle>& handles, std::size_t hole) noexcept {
    if constexpr (std::same_as<Order, heap_order>) {
      // The last one fills the gap, then the heap is repaired around it.
      handles[hole] = handles.back();
      handles.pop_back();
      if (hole < handles.size()) repair(handles, hole);
    } else {
      close_gap(handles, hole);
      handles.pop_back();
    }
  }

  // Moves the handle at `hole` up past every parent of strictly smaller
  // priority, so equal priorities never overtake each other.
  static void sift_up(std::vector<destination_handle>& handles, std::size_t hole) noexcept {
    const destination_handle value = handles[hole];
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(handles[parent] < value)) break;
      handles[hole] = handles[parent];
      hole = parent;
    }
    handles[hole] = value;
  }

  // Moves the handle at `hole` down, each step into the larger child (the
  // left one on a tie) while that child's priority is strictly larger.
  static void sift_down(std::vector<destination_handle>& handles, std::size_t hole) noexcept {
    const std::size_t size = handles.size();
    const destination_handle value = handles[hole];
    for (std::size_t child = 2 * hole + 1; child < size; child = 2 * hole + 1) {
      if (child + 1 < size && handles[child] < handles[child + 1]) ++child;
      if (!(value < handles[child])) break;
      handles[hole] = handles[child];
      hole = child;
    }
    handles[hole] = value;
  }

  // Restores the heap around `hole`, whose handle may be out of place: up
  // if its parent is strictly smaller, down otherwise.
  static void repair(std::vector<destination_handle>& handles, std::size_t hole) noexcept {
    if (hole > 0 && handles[(hole - 1) / 2] < handles[hole]) {
      sift_up(handles, hole);
    } else {
      sift_down(handles, hole);
    }
  }

  // Moves the handle at `hole` (the last of a sorted prefix) up past every
  // handle of strictly smaller priority: after all of its own priority.
  static void insert_in_order(std::vector<destination_handle>& handles, std::size_t hole) noexcept {
    const destination_handle value = handles[hole];
    for (; hole > 0 && handles[hole - 1] < value; --hole) handles[hole] = handles[hole - 1];
    handles[hole] = value;
  }

  // Shifts every handle after `hole` one place towards the front; the last
  // place is left holding a duplicate of the last handle.
  static void close_gap(std::vector<destination_handle>& handles, std::size_t hole) noexcept {
    for (; hole + 1 < handles.size(); ++hole) handles[hole] = handles[hole + 1];
  }

  /// Every registered destination, in `Order`: for `heap_order` a binary
  /// max-heap on priority (the handle at i > 0 has a priority not larger
  /// than the one at (i - 1) / 2), for `priority_order` sorted by
  /// descending priority.
  std::vector<destination_handle> destinations;
  /// The fallback for records that every destination declines; owned by the
  /// router, null unless one is installed.
  destination_handle* default_destination = nullptr;
};

}  // namespace routekit

#undef ROUTEKIT_CHECK_SLICING

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_ROUTER_HPP
