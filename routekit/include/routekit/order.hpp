// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_ORDER_HPP
#define ROUTEKIT_ORDER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

/// @file
/// The orders a router keeps its destinations in, each with the algorithms
/// that place a new handle, move a re-prioritised one and close the gap of
/// a removed one.

namespace routekit {

template <class T>
class destination;
template <class T>
class destination_handle;

namespace detail {

// How an order's algorithms move handles.
//
// Adding copies them (`copies`), by handle copy-assignment, as the heap
// push is defined. Removing and repositioning relocate them instead
// (`relocation`): each handle is moved member by member, and no count
// changes hands. Every handle ends where the copies would have put it,
// with the same count, but the counts (each in an allocation of its own)
// are not touched on the way. A handle taken out first gives up its share
// (`release`), and the place a relocated handle left is emptied (`vacate`)
// before it goes. A trivially copyable handle, a shared router's entry, is
// simply assigned.
struct copies {
  template <class Handle>
  static Handle take(const Handle& handle) noexcept {
    return handle;
  }
  template <class Handle>
  static void put(Handle& to, const Handle& from) noexcept {
    to = from;
  }
};

template <class Handle>
struct relocation {
  static_assert(std::is_trivially_copyable_v<Handle>,
                "a handle relocated by assignment is trivially copyable");
  using held = Handle;
  static held take(const Handle& handle) noexcept { return handle; }
  static void put(Handle& to, const Handle& from) noexcept { to = from; }
  static void release(Handle& /*handle*/) noexcept {}
  static void vacate(Handle& /*handle*/) noexcept {}
};

template <class T>
struct relocation<destination_handle<T>> {
  using handle = destination_handle<T>;
  // A handle's members, held outside the array: no share of its own.
  struct held {
    destination<T>* dest;
    std::size_t* count;
    std::uint32_t priority;
  };
  static held take(const handle& h) noexcept { return {h.dest, h.count, h.priority}; }
  template <class From>
  static void put(handle& to, const From& from) noexcept {
    to.dest = from.dest;
    to.count = from.count;
    to.priority = from.priority;
  }
  static void release(handle& h) noexcept { h.destroy(); }
  static void vacate(handle& h) noexcept {
    h.count = nullptr;
    h.dest = nullptr;
  }
};

// Where an order's algorithm reports each handle it moves, with the index it
// lands at: the router itself needs nothing of it.
struct ignore_moves {
  template <class Handle>
  void operator()(const Handle& /*handle*/, std::size_t /*index*/) const noexcept {}
};

// The algorithms work on any vector of handles (the live array or a copy of
// it), moving handles as `copies` and `relocation` say, and report every
// handle they move to `moved`. A removal releases the share of the handle
// it takes out: a router holds another share until it is done with the
// destination, so none of them deletes one there.
//
// Each order also says how a router's index from clone to handle finds a
// handle: what value the index keeps for it (`hint`), how that value leads
// to the handle (`locate`), and which changes the index must hear of
// (`moved`, `reprioritised`).

// A binary max-heap on priority, in which equal priorities never overtake
// each other.
struct heap_algorithms {
  // The index keeps each handle's position, so it hears of every move.
  template <class Handle>
  static std::uint64_t hint(const Handle& /*handle*/, std::size_t at) noexcept {
    return at;
  }
  template <class Handles>
  static std::size_t locate(const Handles& /*handles*/, std::uint64_t hint,
                            const void* /*clone*/) noexcept {
    return static_cast<std::size_t>(hint);
  }
  template <class Index, class Handle>
  static void moved(Index& index, const Handle& handle, std::size_t at) noexcept {
    index.move(handle.dest, at);
  }
  template <class Index>
  static void reprioritised(Index& /*index*/, const void* /*clone*/,
                            std::uint32_t /*priority*/) noexcept {}

  // Moves the new handle at the end into its place.
  template <class Handles, class Moved = ignore_moves>
  static void place_last(Handles& handles, Moved moved = {}) noexcept {
    const std::size_t last = handles.size() - 1;
    // Most often it stays there (a parent of the same priority or more):
    // then it is not copied at all.
    if (last == 0 || !(handles[(last - 1) / 2] < handles[last])) {
      moved(handles[last], last);
      return;
    }
    sift_up<copies>(handles, last, moved);
  }

  // Moves the handle at `index`, whose priority has just changed, into its
  // place.
  template <class Handles, class Moved = ignore_moves>
  static void reposition(Handles& handles, std::size_t index, Moved moved = {}) noexcept {
    repair<relocation<typename Handles::value_type>>(handles, index, moved);
  }

  // Removes the handle at `hole`: the last one fills the gap, then the heap
  // is repaired around it.
  template <class Handles, class Moved = ignore_moves>
  static void erase_at(Handles& handles, std::size_t hole, Moved moved = {}) noexcept {
    using relocate = relocation<typename Handles::value_type>;
    relocate::release(handles[hole]);
    if (hole + 1 != handles.size()) relocate::put(handles[hole], handles.back());
    relocate::vacate(handles.back());
    handles.pop_back();
    if (hole < handles.size()) {
      moved(handles[hole], hole);
      repair<relocate>(handles, hole, moved);
    }
  }

 private:
  // Moves the handle at `hole` up past every parent of strictly smaller
  // priority.
  template <class Move, class Handles, class Moved>
  static void sift_up(Handles& handles, std::size_t hole, Moved& moved) noexcept {
    const auto value = Move::take(handles[hole]);
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(handles[parent].priority < value.priority)) break;
      Move::put(handles[hole], handles[parent]);
      moved(handles[hole], hole);
      hole = parent;
    }
    Move::put(handles[hole], value);
    moved(handles[hole], hole);
  }

  // Moves the handle at `hole` down, each step into the larger child (the
  // left one on a tie) while that child's priority is strictly larger.
  template <class Move, class Handles, class Moved>
  static void sift_down(Handles& handles, std::size_t hole, Moved& moved) noexcept {
    const std::size_t size = handles.size();
    std::size_t child = larger_child(handles, hole, size);
    // A handle already in place is not moved at all.
    if (child == size || !(handles[hole] < handles[child])) {
      moved(handles[hole], hole);
      return;
    }
    const auto value = Move::take(handles[hole]);
    do {
      Move::put(handles[hole], handles[child]);
      moved(handles[hole], hole);
      hole = child;
      child = larger_child(handles, hole, size);
    } while (child != size && value.priority < handles[child].priority);
    Move::put(handles[hole], value);
    moved(handles[hole], hole);
  }

  // The child of `parent` to compare with, the larger one (the left one on
  // a tie), or `size` when it has none.
  template <class Handles>
  static std::size_t larger_child(const Handles& handles, std::size_t parent,
                                  std::size_t size) noexcept {
    std::size_t child = 2 * parent + 1;
    if (child >= size) return size;
    if (child + 1 < size && handles[child] < handles[child + 1]) ++child;
    return child;
  }

  // Restores the heap around `hole`, whose handle may be out of place: up
  // if its parent is strictly smaller, down otherwise.
  template <class Move, class Handles, class Moved>
  static void repair(Handles& handles, std::size_t hole, Moved& moved) noexcept {
    if (hole > 0 && handles[(hole - 1) / 2] < handles[hole]) {
      sift_up<Move>(handles, hole, moved);
    } else {
      sift_down<Move>(handles, hole, moved);
    }
  }
};

// Descending priority, equal priorities in the order in which they took it.
struct strict_algorithms {
  // Changes move O(n) handles, so the index keeps each handle's priority,
  // which no move changes, rather than its position: a handle is found by a
  // binary search for its priority and a walk of the handles that share it.
  template <class Handle>
  static std::uint64_t hint(const Handle& handle, std::size_t /*at*/) noexcept {
    return handle.priority;
  }
  template <class Handles>
  static std::size_t locate(const Handles& handles, std::uint64_t hint,
                            const void* clone) noexcept {
    std::size_t first = 0;
    std::size_t count = handles.size();
    while (count > 0) {  // the first handle whose priority is not larger
      const std::size_t half = count / 2;
      if (handles[first + half].priority > hint) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    for (; first < handles.size() && handles[first].priority == hint; ++first) {
      if (handles[first].dest == clone) return first;
    }
    return handles.size();
  }
  template <class Index, class Handle>
  static void moved(Index& /*index*/, const Handle& /*handle*/, std::size_t /*at*/) noexcept {}
  template <class Index>
  static void reprioritised(Index& index, const void* clone, std::uint32_t priority) noexcept {
    index.move(clone, priority);
  }

  // Moves the new handle at the end past every handle of strictly smaller
  // priority: after all of its own priority.
  template <class Handles, class Moved = ignore_moves>
  static void place_last(Handles& handles, Moved moved = {}) noexcept {
    insert_in_order<copies>(handles, handles.size() - 1, moved);
  }

  // Takes the handle at `index` out, and puts it in again after everything
  // of its new priority.
  template <class Handles, class Moved = ignore_moves>
  static void reposition(Handles& handles, std::size_t index, Moved moved = {}) noexcept {
    using relocate = relocation<typename Handles::value_type>;
    const auto value = relocate::take(handles[index]);
    close_gap<relocate>(handles, index, moved);
    relocate::put(handles.back(), value);
    insert_in_order<relocate>(handles, handles.size() - 1, moved);
  }

  // Removes the handle at `hole`; the others keep their order.
  template <class Handles, class Moved = ignore_moves>
  static void erase_at(Handles& handles, std::size_t hole, Moved moved = {}) noexcept {
    using relocate = relocation<typename Handles::value_type>;
    relocate::release(handles[hole]);
    close_gap<relocate>(handles, hole, moved);
    relocate::vacate(handles.back());
    handles.pop_back();
  }

 private:
  // Moves the handle at `hole` (the last of a sorted prefix) up past every
  // handle of strictly smaller priority.
  template <class Move, class Handles, class Moved>
  static void insert_in_order(Handles& handles, std::size_t hole, Moved& moved) noexcept {
    const auto value = Move::take(handles[hole]);
    for (; hole > 0 && handles[hole - 1].priority < value.priority; --hole) {
      Move::put(handles[hole], handles[hole - 1]);
      moved(handles[hole], hole);
    }
    Move::put(handles[hole], value);
    moved(handles[hole], hole);
  }

  // Shifts every handle after `hole` one place towards the front; the last
  // place is left holding the last handle a second time (relocated: still
  // to be vacated or overwritten).
  template <class Move, class Handles, class Moved>
  static void close_gap(Handles& handles, std::size_t hole, Moved& moved) noexcept {
    for (; hole + 1 < handles.size(); ++hole) {
      Move::put(handles[hole], handles[hole + 1]);
      moved(handles[hole], hole);
    }
  }
};

}  // namespace detail

/// The default order of a `router`: its destinations are kept as a binary
/// max-heap on priority and tried in the heap's storage order. The first
/// one tried has the highest priority; beyond it the order is the heap's
/// layout, not sorted: priorities added as 1 to 5 are tried 5, 4, 2, 1, 3.
/// Adding costs O(log n) handle copies; removing and changing a priority
/// O(log n) handle moves, which leave every count untouched.
struct heap_order {
  /// @cond internal
  // The algorithms that keep this order, for the router.
  using algorithms = detail::heap_algorithms;
  /// @endcond
};

/// A strict order for a `router`: its destinations are kept, and tried, in
/// descending priority, and equal priorities in the order in which they
/// took that priority. Priorities added as 1 to 5 are tried 5, 4, 3, 2, 1.
/// Adding costs O(n) handle copies, removing and changing a priority O(n)
/// handle moves; routing costs the same as with `heap_order`.
struct priority_order {
  /// @cond internal
  // The algorithms that keep this order, for the router.
  using algorithms = detail::strict_algorithms;
  /// @endcond
};

/// The orders a `router` can keep its destinations in.
template <class Order>
concept destination_order = std::same_as<Order, heap_order> || std::same_as<Order, priority_order>;

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_ORDER_HPP
