// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SHARED_ROUTER_EDITOR_HPP
#define ROUTEKIT_SHARED_ROUTER_EDITOR_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <routekit/concepts.hpp>
#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/clone.hpp>
#include <routekit/detail/declining_destination.hpp>
#include <routekit/detail/epochs.hpp>
#include <routekit/detail/shared_state.hpp>
#include <routekit/order.hpp>

/// @file
/// The editor through which a shared router's batch of changes is made.

namespace routekit {

template <class T, destination_order Order>
class shared_router;

/// The changing operations of a `shared_router`, for `modify`: they work on
/// one copy of the state, which `modify` publishes when the callable
/// returns. Each has the meaning and result of the router's own operation
/// of that name, as if the batch's earlier changes had been published.
/// Clones are built here under the writers' lock.
///
/// `shared_router<T, Order>::editor` names it.
template <class T, destination_order Order>
class shared_router_editor {
  using state = detail::shared_state<T>;
  using algorithms = typename Order::algorithms;

 public:
  /// The type of the shares a state holds.
  using destination_handle = routekit::destination_handle<T>;

  shared_router_editor(const shared_router_editor&) = delete;
  shared_router_editor& operator=(const shared_router_editor&) = delete;

  /// Hands what was not published, and what was taken out, to be released
  /// after the lock.
  ~shared_router_editor() {
    if (working_ != nullptr) released_.take(working_);
    released_.take(removed_);
  }

  /// As `shared_router::add_destination`.
  template <class D>
  auto* add_destination(D&& destination_object, std::uint32_t priority) {
    static_assert(detail::accepted<D, T>,
                  "routekit::shared_router<T>::add_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T> (an rvalue need only be movable), "
                  "or a callable taking a const T& whose result converts to "
                  "bool");
    using clone_type = detail::clone_type<D, T>;
    if constexpr (detail::accepted<D, T>) {
      make_room_for_one();
      destination_handle added(nullptr, priority);  // the count first: see make_room_for_one
      auto* const clone = detail::make_clone<T>(std::forward<D>(destination_object));
      added.dest = clone;
      adopt(added);
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the state shares it
    } else {
      return static_cast<clone_type*>(nullptr);
    }
  }

  /// As `shared_router::set_default_destination`.
  template <class D>
  auto* set_default_destination(D&& destination_object) {
    static_assert(detail::accepted_as_default<D, T>,
                  "routekit::shared_router<T>::set_default_destination needs a "
                  "copy-constructible type derived from "
                  "routekit::destination<T> (an rvalue need only be movable), "
                  "or a callable taking a const T& whose result converts to "
                  "bool (or, for the default, is void)");
    using clone_type = detail::clone_type<D, T>;
    if constexpr (detail::accepted_as_default<D, T>) {
      make_room_for_one();
      destination_handle installed(nullptr, 0);  // the count first: see make_room_for_one
      auto* const clone = detail::make_clone<T>(std::forward<D>(destination_object));
      installed.dest = clone;
      install_default(installed);
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the state shares it
    } else {
      return static_cast<clone_type*>(nullptr);
    }
  }

  /// As `shared_router::remove_destination`.
  bool remove_destination(const destination<T>* clone) {
    const std::size_t at = position(clone);
    if (at == npos) return false;
    state& changed = working();
    removed_.push_back(changed.handles[at]);
    algorithms::erase_at(changed.handles, at);
    return true;
  }

  /// As `shared_router::remove_default_destination`.
  bool remove_default_destination() {
    if (!seen().fallback_handle) return false;
    state& changed = working();
    removed_.push_back(*changed.fallback_handle);
    changed.fallback_handle.reset();
    default_gone_ = true;
    return true;
  }

  /// As `shared_router::set_priority`.
  bool set_priority(const destination<T>* clone, std::uint32_t priority) {
    const std::size_t at = position(clone);
    if (at == npos) return false;
    if (seen().handles[at].priority == priority) return true;
    state& changed = working();
    changed.handles[at].priority = priority;
    algorithms::reposition(changed.handles, at);
    return true;
  }

  /// As `shared_router::clear`.
  void clear() {
    const state& before = seen();
    if (before.handles.empty() && !before.fallback_handle) return;
    state& changed = working();
    removed_.reserve(removed_.size() + changed.handles.size() + 1);
    removed_.insert(removed_.end(), changed.handles.begin(), changed.handles.end());
    if (changed.fallback_handle) {
      removed_.push_back(*changed.fallback_handle);
      default_gone_ = true;
    }
    changed.handles.clear();
    changed.fallback_handle.reset();
  }

  /// How many destinations the batch has so far, the default not counted.
  std::size_t size() const noexcept { return seen().handles.size(); }

  /// Whether the batch so far holds `clone` (the default is not looked at).
  bool contains(const destination<T>* clone) const noexcept { return position(clone) != npos; }

 private:
  friend class shared_router<T, Order>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Edits the state `current` points to, which routings read; replaced
  // states go to `retired`, and what is let go to `released`.
  shared_router_editor(std::atomic<state*>& current, state*& retired,
                       detail::released_later<T>& released) noexcept
      : current_(current), retired_(retired), released_(released) {}

  // The state as the batch has made it so far.
  const state& seen() const noexcept {
    return working_ != nullptr ? *working_ : *current_.load(std::memory_order_relaxed);
  }

  // The copy the batch edits, made by its first change.
  state& working() {
    if (working_ == nullptr) {
      working_ = new state(*current_.load(std::memory_order_relaxed), typename state::copy_tag{});
    }
    return *working_;
  }

  std::size_t position(const destination<T>* clone) const noexcept {
    if (clone == nullptr) return npos;
    const std::vector<destination_handle>& handles = seen().handles;
    for (std::size_t i = 0; i != handles.size(); ++i) {
      if (handles[i].dest == clone) return i;
    }
    return npos;
  }

  // Everything adopt or install_default will allocate, allocated before a
  // clone is built under the lock: a clone that then failed to go in would
  // be deleted here, running its destructor under the lock.
  void make_room_for_one() {
    state& changed = working();
    changed.handles.reserve(changed.handles.size() + 1);
    removed_.reserve(removed_.size() + 1);
  }

  // Places `added`, a new handle, and gives up its share, so that the
  // state's share is the only one. Allocates only where make_room_for_one
  // has not made room (a handle made outside the lock).
  void adopt(destination_handle& added) {
    state& changed = working();
    changed.handles.push_back(added);
    algorithms::place_last(changed.handles);
    added.destroy();
  }

  // Installs `installed` as the default, as adopt does.
  void install_default(destination_handle& installed) {
    state& changed = working();
    if (changed.fallback_handle) {
      removed_.push_back(*changed.fallback_handle);
      default_gone_ = true;
    }
    changed.fallback_handle = installed;
    installed.destroy();
  }

  // Publishes the batch, if it changed anything.
  void publish() {
    if (working_ == nullptr) return;
    working_->build_walk();
    state* const old = current_.load(std::memory_order_relaxed);
    if (detail::epochs::in_routing()) stop_offering_removed(old);
    // Release: the state is complete before any routing can load it.
    current_.store(std::exchange(working_, nullptr), std::memory_order_release);
    if (old != &detail::empty_shared_state<T>) {
      old->retired_at = detail::epochs::retire();
      old->next = retired_;
      retired_ = old;
    }
  }

  // A change made inside a routing on this thread: the routings here may
  // walk `current` or any retired state, so their entries for what was
  // removed are pointed at removed_destination (relaxed stores: routings
  // on other threads may see either), and their default dropped. Routings
  // on other threads may skip those destinations too, as the rules allow.
  void stop_offering_removed(state* current) noexcept {
    if (removed_.empty()) return;
    std::ranges::sort(removed_, std::less<>{}, &destination_handle::dest);
    const auto stop = [this](state& walked) {
      for (std::atomic<destination<T>*>* entry = walked.walk; entry != walked.walk_end; ++entry) {
        if (std::ranges::binary_search(removed_, entry->load(std::memory_order_relaxed),
                                       std::less<>{}, &destination_handle::dest)) {
          entry->store(&detail::removed_destination<T>, std::memory_order_relaxed);
        }
      }
      if (default_gone_) walked.fallback.store(nullptr, std::memory_order_relaxed);
    };
    if (current != &detail::empty_shared_state<T>) stop(*current);
    for (state* s = retired_; s != nullptr; s = s->next) stop(*s);
  }

  std::atomic<state*>& current_;
  state*& retired_;
  detail::released_later<T>& released_;
  state* working_ = nullptr;
  // Shares of what the batch took out, released after the lock.
  std::vector<destination_handle> removed_;
  bool default_gone_ = false;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SHARED_ROUTER_EDITOR_HPP
