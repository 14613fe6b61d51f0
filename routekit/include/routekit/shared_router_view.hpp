// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SHARED_ROUTER_VIEW_HPP
#define ROUTEKIT_SHARED_ROUTER_VIEW_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <routekit/destination.hpp>
#include <routekit/detail/shared_state.hpp>
#include <routekit/order.hpp>

/// @file
/// A view of one state of a shared router, as `shared_router::snapshot`
/// returns it.

namespace routekit {

template <class T, destination_order Order>
class shared_router;

/// One state of a `shared_router`, kept alive and unchanged while the view
/// is held: the destinations in trying order with their priorities, and
/// the default. Reading it takes no lock and races with nothing.
///
/// It shows plain `entry` values, not handles: a handle's count may only
/// change under the router's lock, so no share leaves the router. A view
/// must be released before its router is destroyed or assigned to.
/// `shared_router<T, Order>::state_view` names it, for either order.
template <class T>
class shared_router_view {
  using state = detail::shared_state<T>;
  using stored = detail::shared_entry<T>;

 public:
  /// One destination of the state: its clone and its priority. Shares
  /// nothing; the clone lives at least as long as the view.
  struct entry {
    /// The clone.
    destination<T>* dest;
    /// Its priority in this state.
    std::uint32_t priority;
  };

  /// Takes over `other`'s state; `other` then views nothing and may only
  /// be destroyed or assigned to.
  shared_router_view(shared_router_view&& other) noexcept
      : held_(std::exchange(other.held_, nullptr)) {}
  /// Lets go of this view's state and takes over `other`'s.
  shared_router_view& operator=(shared_router_view&& other) noexcept {
    if (this != &other) {
      let_go();
      held_ = std::exchange(other.held_, nullptr);
    }
    return *this;
  }
  shared_router_view(const shared_router_view&) = delete;
  shared_router_view& operator=(const shared_router_view&) = delete;
  /// Lets go of the state; the router's next change, or
  /// `wait_for_routings()`, frees it if nothing else holds it.
  ~shared_router_view() { let_go(); }

  /// The destinations in trying order, as `entry` values.
  class entries {
   public:
    /// Yields each destination's `entry`.
    class iterator {
     public:
      /// What it yields.
      using value_type = entry;
      /// The distance between two of them.
      using difference_type = std::ptrdiff_t;
      /// Points nowhere.
      iterator() = default;
      /// The entry it points at.
      entry operator*() const noexcept { return entry{at_->dest, at_->priority}; }
      /// Moves to the next destination.
      iterator& operator++() noexcept {
        ++at_;
        return *this;
      }
      /// Moves to the next destination, returning where it was.
      iterator operator++(int) noexcept { return iterator(at_++); }
      /// Whether both point at the same destination.
      friend bool operator==(iterator a, iterator b) noexcept { return a.at_ == b.at_; }

     private:
      friend class entries;
      explicit iterator(const stored* at) noexcept : at_(at) {}
      const stored* at_ = nullptr;
    };
    /// The first destination tried.
    iterator begin() const noexcept { return iterator(handles_.data()); }
    /// Past the last one.
    iterator end() const noexcept { return iterator(handles_.data() + handles_.size()); }
    /// How many there are.
    std::size_t size() const noexcept { return handles_.size(); }
    /// The entry at `index`, below `size()`.
    entry operator[](std::size_t index) const noexcept {
      return entry{handles_[index].dest, handles_[index].priority};
    }

   private:
    friend class shared_router_view;
    explicit entries(std::span<const stored> handles) noexcept : handles_(handles) {}
    std::span<const stored> handles_;
  };

  /// The destinations in trying order, as `entry` values; valid while the
  /// view is.
  entries handles() const noexcept { return entries(held_->entries); }

  /// The default's clone (with priority 0), or nothing when there is none.
  std::optional<entry> default_handle() const noexcept {
    if (held_->fallback_entry.dest == nullptr) return std::nullopt;
    return entry{held_->fallback_entry.dest, held_->fallback_entry.priority};
  }

  /// How many destinations, the default not counted.
  std::size_t size() const noexcept { return held_->entries.size(); }

  /// Whether there is no destination (there may still be a default).
  bool empty() const noexcept { return held_->entries.empty(); }

  /// The entry of `clone`, or nothing when the state does not hold it (the
  /// default is not looked at). O(n).
  std::optional<entry> find(const destination<T>* clone) const noexcept {
    for (const stored& held : held_->entries) {
      if (clone != nullptr && held.dest == clone) return entry{held.dest, held.priority};
    }
    return std::nullopt;
  }

  /// Whether the state holds `clone` (the default is not looked at). O(n).
  bool contains(const destination<T>* clone) const noexcept { return find(clone).has_value(); }

 private:
  template <class, destination_order>
  friend class shared_router;
  explicit shared_router_view(state* held) noexcept : held_(held) {}

  void let_go() noexcept {
    // Release: the reads above happen before the reclaim that frees it.
    if (held_ != nullptr) held_->snapshots.fetch_sub(1, std::memory_order_release);
  }

  state* held_;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SHARED_ROUTER_VIEW_HPP
