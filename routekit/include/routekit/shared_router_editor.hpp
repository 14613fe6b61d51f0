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
#include <memory>
#include <utility>
#include <vector>

#include <routekit/concepts.hpp>
#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/anchor.hpp>
#include <routekit/detail/clone.hpp>
#include <routekit/detail/declining_destination.hpp>
#include <routekit/detail/epochs.hpp>
#include <routekit/detail/front_end.hpp>
#include <routekit/detail/shared_state.hpp>
#include <routekit/order.hpp>
#include <routekit/tracked_destination.hpp>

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
  using entry = detail::shared_entry<T>;
  using front = detail::front_end<detail::front_name::shared_router>;
  using algorithms = typename Order::algorithms;

 public:
  /// The handle type of `router<T, Order>`. A shared router holds its
  /// destinations itself, with no handle, so none is ever shared.
  using destination_handle = routekit::destination_handle<T>;

  shared_router_editor(const shared_router_editor&) = delete;
  shared_router_editor& operator=(const shared_router_editor&) = delete;

  /// Hands a batch that was not published to be released after the lock,
  /// with the clones it made.
  ~shared_router_editor() {
    if (working_ != nullptr) released_.discard(working_, first_made_);
  }

  /// As `shared_router::add_destination`.
  template <class D>
  auto* add_destination(D&& destination_object, std::uint32_t priority) {
    if constexpr (front::takes_destination<T, D>()) {
      reap();
      make_room_for_one();
      auto* const clone = detail::make_clone<T>(std::forward<D>(destination_object));
      adopt(clone, priority);
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the state owns it
    } else {
      return detail::no_clone<detail::clone_type<D, T>>();
    }
  }

  /// As `shared_router::add_tracked_destination`.
  template <class Owner, class D>
  auto* add_tracked_destination(const std::shared_ptr<Owner>& owner, D&& destination_object,
                                std::uint32_t priority) {
    if constexpr (front::takes_tracked<T, D>()) {
      reap();
      make_room_for_one();
      auto* const clone =
          detail::make_tracked_clone<T>(owner, token_, std::forward<D>(destination_object));
      adopt(clone, priority, true);
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the state owns it
    } else {
      return detail::no_clone<detail::tracked_clone<T, D>>();
    }
  }

  /// As `shared_router::set_default_destination`.
  template <class D>
  auto* set_default_destination(D&& destination_object) {
    if constexpr (front::takes_default<T, D>()) {
      reap();
      make_room_for_one();
      auto* const clone = detail::make_clone<T>(std::forward<D>(destination_object));
      install_default(clone);
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the state owns it
    } else {
      return detail::no_clone<detail::clone_type<D, T>>();
    }
  }

  /// As `shared_router::remove_destination`.
  bool remove_destination(const destination<T>* clone) { return remove_registration(clone, 0); }

  /// As `shared_router::remove_default_destination`.
  bool remove_default_destination() {
    reap();
    if (seen().fallback_entry.dest == nullptr) return false;
    state& changed = working();
    changed.removed.push_back(changed.fallback_entry);
    changed.fallback_entry = {};
    default_gone_ = true;
    return true;
  }

  /// As `shared_router::set_priority`.
  bool set_priority(const destination<T>* clone, std::uint32_t priority) {
    reap();
    const std::size_t at = position(clone);
    if (at != npos) {
      if (seen().entries[at].priority == priority) return true;
      state& changed = working();
      changed.entries[at].priority = priority;
      algorithms::reposition(changed.entries, at);
      return true;
    }
    const std::size_t parked = blocked_position(clone);
    if (parked == npos) return false;
    if (seen().blocked[parked].priority != priority) working().blocked[parked].priority = priority;
    return true;
  }

  /// As `shared_router::block`.
  bool block(const destination<T>* clone) {
    reap();
    const std::size_t at = position(clone);
    if (at == npos) return false;
    state& changed = working();
    changed.blocked.reserve(changed.blocked.size() + 1);
    blocked_now_.push_back(changed.entries[at]);
    changed.blocked.push_back(changed.entries[at]);
    algorithms::erase_at(changed.entries, at);
    return true;
  }

  /// As `shared_router::unblock`.
  bool unblock(const destination<T>* clone) {
    reap();
    const std::size_t parked = blocked_position(clone);
    if (parked == npos) return false;
    state& changed = working();
    changed.entries.push_back(changed.blocked[parked]);
    algorithms::place_last(changed.entries);
    changed.blocked[parked] = changed.blocked.back();
    changed.blocked.pop_back();
    return true;
  }

  /// As `shared_router::blocked`.
  bool blocked(const destination<T>* clone) const noexcept {
    return blocked_position(clone) != npos;
  }

  /// As `shared_router::clear`.
  void clear() {
    reap();
    const state& before = seen();
    if (before.entries.empty() && before.blocked.empty() && before.fallback_entry.dest == nullptr) {
      return;
    }
    state& changed = working();
    changed.removed.reserve(changed.removed.size() + changed.entries.size() +
                            changed.blocked.size() + 1);
    changed.removed.insert(changed.removed.end(), changed.entries.begin(), changed.entries.end());
    changed.removed.insert(changed.removed.end(), changed.blocked.begin(), changed.blocked.end());
    changed.blocked.clear();
    if (changed.fallback_entry.dest != nullptr) {
      changed.removed.push_back(changed.fallback_entry);
      default_gone_ = true;
    }
    changed.entries.clear();
    changed.fallback_entry = {};
  }

  /// As `shared_router::remove_expired`, on the batch so far.
  std::size_t remove_expired() {
    std::size_t removed = reap();
    // Listed first, then removed: each removal moves the others.
    std::vector<const destination<T>*> expired;
    for (const std::vector<entry>* list : {&seen().entries, &seen().blocked}) {
      for (const entry& held : *list) {
        if (held.tracked && static_cast<const detail::tracked_base<T>*>(held.dest)->expired()) {
          expired.push_back(held.dest);
        }
      }
    }
    for (const destination<T>* clone : expired) {
      if (remove_now(clone, 0)) ++removed;
    }
    return removed;
  }

  /// How many destinations the batch has so far, the default not counted.
  std::size_t size() const noexcept { return seen().entries.size(); }

  /// Whether the batch so far holds `clone`, blocked or not (the default is
  /// not looked at).
  bool contains(const destination<T>* clone) const noexcept {
    return clone != nullptr && seen().registration(clone, 0) != nullptr;
  }

 private:
  friend class shared_router<T, Order>;
  static constexpr std::size_t npos = state::npos;

  // Edits the state `current` points to, which routings read; replaced
  // states go to `retired`, and what is let go to `released`. Registrations
  // take their serials from `serials`; tracked destinations report to
  // `token`.
  shared_router_editor(std::atomic<state*>& current, detail::retired_states<T>& retired,
                       detail::released_later<T>& released, std::uint64_t& serials,
                       const std::shared_ptr<detail::anchor>& token) noexcept
      : current_(current),
        retired_(retired),
        released_(released),
        serials_(serials),
        first_made_(serials + 1),
        token_(token) {}

  // Removes the registration of `clone`, blocked or not, if its serial is
  // `serial` (any, when 0). A tracked destination that routings found dead
  // counts as held by the change that reaps it, as with `router`.
  bool remove_registration(const destination<T>* clone, std::uint64_t serial) {
    const bool held = dead_ != nullptr && seen().registration(clone, serial) != nullptr;
    reap();
    return remove_now(clone, serial) || held;
  }

  // For a registration's end inside a routing on this thread: the states
  // the routings here walk stop offering the registration of `clone` whose
  // serial is `serial` (a later destination at the same address is left
  // alone), whichever thread removed it. A walk holds the entries' order.
  void stop_registration_here(const destination<T>* clone, std::uint64_t serial) noexcept {
    if (!detail::epochs::in_routing()) return;
    detail::epochs::for_each_walked([&](const detail::epochs::walked_state* walked) {
      if (walked->owner != &current_) return;
      // Not const, as in stop_offering.
      auto& walked_state = const_cast<state&>(static_cast<const state&>(*walked));  // NOLINT
      const std::size_t size = walked_state.entries.size();
      for (std::size_t i = 0; i != size; ++i) {
        const entry& held = walked_state.entries[i];
        if (held.dest == clone && held.serial == serial) {
          walked_state.walk[i].store(&detail::removed_destination<T>, std::memory_order_relaxed);
        }
      }
    });
  }

  // The tracked destinations that routings found dead, for the batch's
  // first change to remove, as each change of a router does first; the
  // router takes them back if the batch fails.
  void reap_first(detail::dead_link* found_dead) noexcept { dead_ = found_dead; }

  // Whether what reap_first handed over is still to be removed: the batch
  // made no change.
  bool reap_pending() const noexcept { return dead_ != nullptr; }

  // Removes what reap_first handed over, unless done already; says how
  // many of those it removed.
  std::size_t reap() {
    std::size_t removed = 0;
    for (detail::dead_link* link = std::exchange(dead_, nullptr); link != nullptr;
         link = link->next) {
      if (remove_now(static_cast<const destination<T>*>(link->clone), 0)) ++removed;
    }
    return removed;
  }

  // remove_registration, without reaping first.
  bool remove_now(const destination<T>* clone, std::uint64_t serial) {
    const std::size_t at = position(clone);
    if (at != npos) {
      if (serial != 0 && seen().entries[at].serial != serial) return false;
      state& changed = working();
      changed.removed.push_back(changed.entries[at]);
      algorithms::erase_at(changed.entries, at);
      return true;
    }
    const std::size_t parked = blocked_position(clone);
    if (parked == npos || (serial != 0 && seen().blocked[parked].serial != serial)) return false;
    state& changed = working();
    changed.removed.push_back(changed.blocked[parked]);
    changed.blocked[parked] = changed.blocked.back();
    changed.blocked.pop_back();
    return true;
  }

  // The state as the batch has made it so far.
  const state& seen() const noexcept {
    return working_ != nullptr ? *working_ : *current_.load(std::memory_order_relaxed);
  }

  // The copy the batch edits, made by its first change, in the storage of
  // a state freed earlier when there is one.
  state& working() {
    if (working_ == nullptr) {
      state* const copy = retired_.take_spare();
      working_ = copy != nullptr ? copy : new state;
      const state& base = *current_.load(std::memory_order_relaxed);
      working_->entries = base.entries;
      // Spares keep no blocked destinations: most states have none to copy.
      if (!base.blocked.empty()) working_->blocked = base.blocked;
      working_->fallback_entry = base.fallback_entry;
    }
    return *working_;
  }

  // Where `clone` is among the destinations routings walk, or npos.
  std::size_t position(const destination<T>* clone) const noexcept {
    return state::find(seen().entries, clone);
  }

  // Where `clone` is among the blocked destinations, or npos.
  std::size_t blocked_position(const destination<T>* clone) const noexcept {
    return state::find(seen().blocked, clone);
  }

  // Everything adopt or install_default will allocate, allocated before
  // the clone is made: once made, nothing can fail before the state owns
  // it.
  void make_room_for_one() {
    state& changed = working();
    changed.entries.reserve(changed.entries.size() + 1);
    changed.removed.reserve(changed.removed.size() + 1);
  }

  // Places `clone`, made for this batch, with the next serial (`tracked`
  // when it is a tracked_destination); make_room_for_one came first.
  void adopt(destination<T>* clone, std::uint32_t priority, bool tracked = false) noexcept {
    state& changed = *working_;
    changed.entries.push_back(entry{clone, ++serials_, priority, tracked});
    algorithms::place_last(changed.entries);
  }

  // Installs `clone`, made for this batch, as the default, as adopt does.
  void install_default(destination<T>* clone) noexcept {
    state& changed = *working_;
    if (changed.fallback_entry.dest != nullptr) {
      changed.removed.push_back(changed.fallback_entry);
      default_gone_ = true;
    }
    changed.fallback_entry = entry{clone, ++serials_, 0, false};
  }

  // Publishes the batch, if it changed anything: the state it replaces
  // keeps what the batch removed, until it is freed.
  void publish() {
    if (working_ == nullptr) return;
    working_->build_walk();
    state* const published = std::exchange(working_, nullptr);
    published->owner = &current_;
    if (detail::epochs::in_routing()) stop_offering(published->removed);
    state* const old = current_.load(std::memory_order_relaxed);
    // Release: the state is complete before any routing can load it.
    current_.store(published, std::memory_order_release);
    if (old != &detail::empty_shared_state<T>) {
      old->removed.swap(published->removed);
      retired_.add(old, detail::epochs::retire());
    } else {
      // Only clones this batch made can have been removed: no routing saw
      // them.
      released_.take(published->removed);
    }
  }

  // A change made inside a routing on this thread: the states the routings
  // here walk (this router's among them, told apart by owner) get their
  // entries for what was removed or blocked pointed at removed_destination (relaxed
  // stores: routings on other threads may see either), and their default
  // dropped. Routings on other threads may skip those destinations too, as
  // the rules allow. Only the states walked here are touched, so many
  // changes inside one long routing cost each no more than one. A stop
  // says nothing of a call already under way: what a scan may free is
  // decided from the walked states' entries instead (see
  // detail::routings_here).
  void stop_offering(std::vector<entry>& removed) noexcept {
    if (removed.empty() && blocked_now_.empty()) return;
    std::ranges::sort(removed, std::less<>{}, &entry::dest);
    std::ranges::sort(blocked_now_, std::less<>{}, &entry::dest);
    const auto listed = [&](const destination<T>* dest) {
      return std::ranges::binary_search(removed, dest, std::less<>{}, &entry::dest) ||
             std::ranges::binary_search(blocked_now_, dest, std::less<>{}, &entry::dest);
    };
    detail::epochs::for_each_walked([&](const detail::epochs::walked_state* walked) {
      if (walked->owner != &current_) return;
      // Not const: a published state's walk is the one thing a change
      // inside a routing may still write.
      auto& walked_state = const_cast<state&>(static_cast<const state&>(*walked));  // NOLINT
      for (std::atomic<destination<T>*>* at = walked_state.walk; at != walked_state.walk_end;
           ++at) {
        if (listed(at->load(std::memory_order_relaxed))) {
          at->store(&detail::removed_destination<T>, std::memory_order_relaxed);
        }
      }
      if (default_gone_) walked_state.fallback.store(nullptr, std::memory_order_relaxed);
    });
  }

  std::atomic<state*>& current_;
  detail::retired_states<T>& retired_;
  detail::released_later<T>& released_;
  std::uint64_t& serials_;
  // The first serial this batch gives: the clones it made have it or a
  // later one.
  std::uint64_t first_made_;
  const std::shared_ptr<detail::anchor>& token_;
  state* working_ = nullptr;
  // See reap_first.
  detail::dead_link* dead_ = nullptr;
  // Destinations the batch blocked, which routings here stop offering too.
  std::vector<entry> blocked_now_;
  bool default_gone_ = false;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SHARED_ROUTER_EDITOR_HPP
