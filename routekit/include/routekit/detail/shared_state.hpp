// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_SHARED_STATE_HPP
#define ROUTEKIT_DETAIL_SHARED_STATE_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <routekit/destination.hpp>
#include <routekit/detail/epochs.hpp>

namespace routekit::detail {

// One destination of a shared router's state: its clone, the serial of its
// registration (which connections name; the default has one too, which
// none names), its priority, and whether the clone is a tracked one (a
// detail::tracked_base<T>, which remove_expired looks for; in what would
// be padding). A trivial type, so that the arrays of states are copied as
// bytes: value-initialise it ({}) where it is not built from its members.
template <class T>
struct shared_entry {
  destination<T>* dest;
  std::uint64_t serial;
  std::uint32_t priority;
  bool tracked;

  // The order's algorithms compare by priority alone.
  friend bool operator<(const shared_entry& a, const shared_entry& b) noexcept {
    return a.priority < b.priority;
  }
};

// One state of a shared router: once published, read by routings on any
// thread and changed no more, except that a change made inside a routing
// points entries of the destinations it removed at removed_destination
// (see shared_router_editor::publish).
//
// Ownership: the router owns each registered destination once. The current
// state's entries and default are the registered ones; a replaced state's
// entries only point at destinations, and its `removed` lists those that
// the change which replaced it took out, which it was the last state to
// hold: they are deleted when it is freed (or, while an older state is
// still viewed, with that one). The clones a batch made are those whose
// serial is at least the first it gave, so that a batch that fails
// deletes exactly those.
template <class T>
struct shared_state : epochs::walked_state {
  static_assert(std::is_trivial_v<shared_entry<T>>, "copied as bytes");

  // What a routing reads: the destinations in trying order, then the
  // default (null when none).
  std::atomic<destination<T>*>* walk = nullptr;
  std::atomic<destination<T>*>* walk_end = nullptr;
  std::atomic<destination<T>*> fallback{nullptr};
  std::size_t walk_capacity = 0;

  // The destinations in the same order, with their priorities, and the
  // default (dest null when none); then the blocked ones, which no routing
  // walks, in no order.
  std::vector<shared_entry<T>> entries;
  shared_entry<T> fallback_entry{};
  std::vector<shared_entry<T>> blocked;
  // What this state is the last to hold; empty while it is current.
  std::vector<shared_entry<T>> removed;

  // Snapshots holding this state.
  std::atomic<std::size_t> snapshots{0};
  // Once retired: the epoch it was retired in, and the next state retired
  // after it (or, for spare storage, the next spare).
  std::uint64_t retired_at = 0;
  shared_state* next = nullptr;

  shared_state() = default;
  shared_state(const shared_state&) = delete;
  shared_state& operator=(const shared_state&) = delete;
  ~shared_state() { delete[] walk; }

  // Builds what routings read from the entries, reusing the storage a
  // spare state kept: the state is then ready to publish. Allocates only
  // where the storage is too small, and then as much as the entries'
  // storage holds, so that spares of about one size seldom reallocate;
  // if that throws, nothing has changed.
  void build_walk() {
    if (walk_capacity < entries.size()) {
      auto* const grown = new std::atomic<destination<T>*>[entries.capacity()];
      delete[] walk;
      walk = grown;
      walk_capacity = entries.capacity();
    }
    std::atomic<destination<T>*>* out = walk;
    const shared_entry<T>* in = entries.data();
    const shared_entry<T>* const end = in + entries.size();
    // Four at a time: the compiler leaves a loop of atomic stores as it is.
    for (; end - in >= 4; in += 4, out += 4) {
      out[0].store(in[0].dest, std::memory_order_relaxed);
      out[1].store(in[1].dest, std::memory_order_relaxed);
      out[2].store(in[2].dest, std::memory_order_relaxed);
      out[3].store(in[3].dest, std::memory_order_relaxed);
    }
    for (; in != end; ++in) (out++)->store(in->dest, std::memory_order_relaxed);
    walk_end = out;
    fallback.store(fallback_entry.dest, std::memory_order_relaxed);
  }

  // Deletes the destinations a replaced state was the last to hold.
  void delete_removed() noexcept {
    for (const shared_entry<T>& gone : removed) delete gone.dest;
    removed.clear();
  }

  // Deletes the clones that a batch made, for a state that is not
  // published: those whose serial is `first_made` or later.
  void delete_made(std::uint64_t first_made) noexcept {
    const auto made = [first_made](const shared_entry<T>& entry) {
      return entry.serial >= first_made;
    };
    for (const std::vector<shared_entry<T>>* list : {&entries, &removed, &blocked}) {
      for (const shared_entry<T>& entry : *list) {
        if (made(entry)) delete entry.dest;
      }
    }
    if (made(fallback_entry)) delete fallback_entry.dest;
  }

  // Deletes what the current state holds, for a router that goes.
  void delete_registered() noexcept {
    for (const shared_entry<T>& registered : entries) delete registered.dest;
    for (const shared_entry<T>& muted : blocked) delete muted.dest;
    delete fallback_entry.dest;
  }

  // Where `clone` is in `list` (the entries or the blocked ones), or npos;
  // npos for null too.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static std::size_t find(const std::vector<shared_entry<T>>& list, const void* clone) noexcept {
    if (clone == nullptr) return npos;
    const std::size_t size = list.size();
    std::size_t i = 0;
    // Four at a time, as build_walk: a change's search is a walk of them.
    for (; size - i >= 4; i += 4) {
      if (list[i].dest == clone) return i;
      if (list[i + 1].dest == clone) return i + 1;
      if (list[i + 2].dest == clone) return i + 2;
      if (list[i + 3].dest == clone) return i + 3;
    }
    for (; i != size; ++i) {
      if (list[i].dest == clone) return i;
    }
    return npos;
  }

  // The registration of `clone`, with its serial unless `serial` is 0,
  // among the destinations and then the blocked ones; null when none.
  const shared_entry<T>* registration(const void* clone, std::uint64_t serial) const noexcept {
    for (const std::vector<shared_entry<T>>* list : {&entries, &blocked}) {
      if (const std::size_t at = find(*list, clone); at != npos) {
        const shared_entry<T>& held = (*list)[at];
        return serial == 0 || held.serial == serial ? &held : nullptr;
      }
    }
    return nullptr;
  }

  // Empties a state whose destinations are gone, for its storage to be
  // used again (the arrays keep their capacity).
  void clear_for_reuse() noexcept {
    entries.clear();
    blocked.clear();
    removed.clear();
    fallback_entry = {};
    snapshots.store(0, std::memory_order_relaxed);
    retired_at = 0;
    next = nullptr;
  }

  // Lets go of the arrays of a state that is kept only for what it
  // removed (see retired_states::reclaim).
  void drop_arrays() noexcept {
    std::vector<shared_entry<T>>().swap(entries);
    std::vector<shared_entry<T>>().swap(blocked);
    delete[] std::exchange(walk, nullptr);
    walk_end = nullptr;
    walk_capacity = 0;
  }
};

// The state of every shared router of `T` that holds nothing: never
// retired, never freed.
template <class T>
inline shared_state<T> empty_shared_state{};

// The storage of replaced states coming back to a router once the
// destinations they removed have been deleted, after the writers' lock.
// Counted: the router holds it, and so does each change that hands states
// back, until it has given them, so that a destination's destructor may
// destroy the router meanwhile. Whoever lets go last deletes what is left.
template <class T>
class returned_states {
 public:
  // Null when the allocation fails: the caller frees the states instead.
  static returned_states* make() noexcept { return new (std::nothrow) returned_states; }
  returned_states(const returned_states&) = delete;
  returned_states& operator=(const returned_states&) = delete;

  void hold() noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  void let_go() noexcept {
    // Acquire and release: every give and take comes before the deletion.
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // From any thread: the states from `first` to `last`, linked by `next`,
  // in one exchange.
  void give(shared_state<T>* first, shared_state<T>* last) noexcept {
    shared_state<T>* head = first_.load(std::memory_order_relaxed);
    do {
      last->next = head;
      // Release: the states' destinations are deleted before they are taken.
    } while (!first_.compare_exchange_weak(head, first, std::memory_order_release,
                                           std::memory_order_relaxed));
  }

  // Everything given so far, as a list linked by `next`.
  shared_state<T>* take_all() noexcept {
    return first_.exchange(nullptr, std::memory_order_acquire);
  }

 private:
  returned_states() = default;
  ~returned_states() {
    for (shared_state<T>* s = take_all(); s != nullptr;) delete std::exchange(s, s->next);
  }

  std::atomic<std::size_t> holders_{1};
  std::atomic<shared_state<T>*> first_{nullptr};
};

// What a change lets go of: replaced states no routing reaches any more,
// with the destinations they were the last to hold; a batch that was not
// published, with the clones it made; destinations taken out that no
// published state held. Gathered under the writers' lock, deleted after
// it: the destinations' destructors never run under the lock. A replaced
// state handed back is returned to its router's returned_states once its
// destinations are deleted, the router itself untouched.
template <class T>
class released_later {
 public:
  released_later() = default;
  released_later(const released_later&) = delete;
  released_later& operator=(const released_later&) = delete;
  ~released_later() {
    while (freed_ != nullptr) {
      shared_state<T>* const gone = std::exchange(freed_, freed_->next);
      gone->delete_removed();
      delete gone;
    }
    if (handed_back_ != nullptr) {
      shared_state<T>* last = handed_back_;
      for (shared_state<T>* s = handed_back_; s != nullptr; s = s->next) {
        s->delete_removed();
        last = s;
      }
      home_->give(handed_back_, last);
    }
    if (home_ != nullptr) home_->let_go();
    if (unpublished_ != nullptr) {
      unpublished_->delete_made(first_made_);
      delete unpublished_;
    }
    for (const shared_entry<T>& gone : loose_) delete gone.dest;
  }

  // A replaced state that no routing reaches and no view holds.
  void free(shared_state<T>* state) noexcept {
    state->next = freed_;
    freed_ = state;
  }

  // The same, its storage to go to `home` once the destinations it removed
  // are deleted.
  void hand_back(shared_state<T>* state, returned_states<T>& home) noexcept {
    if (home_ == nullptr) {
      home.hold();
      home_ = &home;
    }
    state->next = handed_back_;
    handed_back_ = state;
  }

  // The state a batch edited, not published (at most one per change), and
  // the first serial that batch gave.
  void discard(shared_state<T>* state, std::uint64_t first_made) noexcept {
    unpublished_ = state;
    first_made_ = first_made;
  }

  // Destinations that no published state holds, taken with their vector.
  void take(std::vector<shared_entry<T>>& gone) noexcept { loose_.swap(gone); }

 private:
  returned_states<T>* home_ = nullptr;
  shared_state<T>* freed_ = nullptr;
  shared_state<T>* handed_back_ = nullptr;
  shared_state<T>* unpublished_ = nullptr;
  std::uint64_t first_made_ = 0;
  std::vector<shared_entry<T>> loose_;
};

// The states a shared router has replaced and not freed, oldest first, and
// the storage of freed ones kept for the next changes. Under the writers'
// lock, like every state not yet published.
//
// A replaced state is freed once no routing reaches it (its tag is below
// the bound a scan gives, see epochs.hpp) and no view holds it. Changes do
// not scan every time: a scan needs the heavy fence, which on Linux is a
// system call that interrupts every CPU running a thread of the process
// (about 10 microseconds with one other thread busy, here). A change scans
// once the states replaced since the last scan number `scan_every`, or
// hold together more than `room(n)` destinations (n, the size of the new
// state); wait_for_routings() and the destructor free what they may too.
// Freed states' storage is kept for the next changes within the same
// bounds.
template <class T>
class retired_states {
 public:
  using state = shared_state<T>;
  // A change scans once the states retired since the last scan number
  // scan_every, or hold more than scan_room(n) destinations, n being the
  // router's size; freed states' storage is kept, for reuse, up to
  // spare_most states with room for room(n) destinations in all. Scanning
  // often keeps few states, and their storage warm, at the price of a
  // membarrier call per scan; the spares' bounds are the wider, so that
  // what a scan frees is mostly kept. From n = 896 up, scan_room is
  // room: a large router's states are few between scans anyway, and
  // more of them would only take memory. The states a scan had to keep for
  // routings under way count towards the next one, so that once those
  // routings end, the next change frees them; until then, a change whose
  // scan is due looks at the slots first, with no fence, and skips the
  // scan while the oldest state is still announced (see scan_may_free).
  static constexpr std::size_t scan_every = 64;
  static constexpr std::size_t scan_room(std::size_t n) noexcept {
    return std::min(8 * n + 512, room(n));
  }
  static constexpr std::size_t spare_most = 256;
  static constexpr std::size_t room(std::size_t n) noexcept { return 4 * n + 4096; }

  retired_states() = default;
  retired_states(const retired_states&) = delete;
  retired_states& operator=(const retired_states&) = delete;
  retired_states(retired_states&& other) noexcept { take(other); }
  retired_states& operator=(retired_states&& other) noexcept {
    if (this != &other) {
      release_all();
      take(other);
    }
    return *this;
  }
  ~retired_states() { release_all(); }

  // Keeps `replaced`, just retired with `tag` (tags grow along the list).
  void add(state* replaced, std::uint64_t tag) noexcept {
    replaced->retired_at = tag;
    replaced->next = nullptr;
    (newest_ != nullptr ? newest_->next : oldest_) = replaced;
    newest_ = replaced;
    ++unchecked_;
    unchecked_size_ += replaced->entries.size();
  }

  // Whether a change that leaves `size` destinations should scan.
  bool scan_due(std::size_t size) const noexcept {
    return unchecked_ >= scan_every || unchecked_size_ > scan_room(size);
  }

  // Whether a scan may free anything, `oldest` being the oldest epoch
  // the slots announce as read with no fence: while it is at most the
  // oldest state's tag, a routing still holds that state and so every
  // later one. Skipping a scan frees nothing, so a stale or missed
  // announcement here costs a scan's delay, never a state's safety.
  bool scan_may_free(std::uint64_t oldest) const noexcept {
    return oldest_ == nullptr || oldest > oldest_->retired_at;
  }

  // Frees each state that no routing reaches and no view holds: its
  // storage is kept for reuse, within the bounds for a router of `size`,
  // when it held nothing to delete, and is handed to `released` otherwise.
  // No routing on another thread reaches a state with a tag below `bound`;
  // `here` tells what the routings on this thread reach (see
  // detail::routings_here). A state replaced after one still viewed,
  // or whose removed destinations a routing here may still reach, keeps
  // what it removed and lets go of the rest. The scan stops at the first
  // state that routings elsewhere may reach: every later one has a higher
  // tag.
  template <class Here>
  void reclaim(std::uint64_t bound, std::size_t size, const Here& here,
               released_later<T>& released) noexcept {
    take_back();
    bool viewed = false;
    state* before = nullptr;
    state* candidate = oldest_;
    while (candidate != nullptr && candidate->retired_at < bound) {
      state* const after = candidate->next;
      // Acquire: pairs with state_view's release, so its reads come first.
      if (candidate->snapshots.load(std::memory_order_acquire) != 0) {
        viewed = true;
      } else if (here.walks(*candidate)) {
        // Kept whole.
      } else if (viewed || here.may_reach(*candidate)) {
        candidate->drop_arrays();
      } else {
        (before != nullptr ? before->next : oldest_) = after;
        if (candidate == newest_) newest_ = before;
        dispose(candidate, size, released);
        candidate = after;
        continue;
      }
      before = candidate;
      candidate = after;
    }
    // What routings under way hold counts towards the next scan.
    unchecked_ = 0;
    unchecked_size_ = 0;
    for (; candidate != nullptr; candidate = candidate->next) {
      ++unchecked_;
      unchecked_size_ += candidate->entries.size();
    }
  }

  // Storage for the next state, if any was kept.
  state* take_spare() noexcept {
    if (spares_ == nullptr) [[unlikely]] {
      take_back();
      if (spares_ == nullptr) return nullptr;
    }
    --spare_count_;
    spare_size_ -= room_of(*spares_);
    return std::exchange(spares_, spares_->next);
  }

  // Calls `visit` with every state kept, spares left out.
  template <class F>
  void for_each(F&& visit) const {
    for (const state* s = oldest_; s != nullptr; s = s->next) visit(*s);
  }

  // Names `owner` in every state kept, for a router that moved.
  void set_owner(const void* owner) noexcept {
    for (state* s = oldest_; s != nullptr; s = s->next) s->owner = owner;
  }

  // Deletes everything: no routing reaches the states any more. States
  // still coming back go with the last holder of returned_.
  void release_all() noexcept {
    if (returned_ != nullptr) std::exchange(returned_, nullptr)->let_go();
    while (oldest_ != nullptr) {
      state* const gone = std::exchange(oldest_, oldest_->next);
      gone->delete_removed();
      delete gone;
    }
    newest_ = nullptr;
    while (spares_ != nullptr) delete std::exchange(spares_, spares_->next);
    spare_count_ = 0;
    spare_size_ = 0;
    unchecked_ = 0;
    unchecked_size_ = 0;
  }

 private:
  // Keeps the storage of `gone` for the next changes, within the bounds
  // for a router of `size`; frees it otherwise. A state that removed
  // destinations is counted in the bounds now and comes back once they are
  // deleted, after the lock (take_back).
  void dispose(state* gone, std::size_t size, released_later<T>& released) noexcept {
    const std::size_t kept_room = room_of(*gone);
    if (spare_count_ == spare_most || spare_size_ + kept_room > room(size)) {
      released.free(gone);
      return;
    }
    if (!gone->removed.empty()) {
      if (returned_ == nullptr) returned_ = returned_states<T>::make();
      if (returned_ == nullptr) {
        released.free(gone);
        return;
      }
      released.hand_back(gone, *returned_);
    } else {
      spare(gone);
    }
    ++spare_count_;
    spare_size_ += kept_room;
  }

  // Puts `emptied`, counted already, among the spares.
  void spare(state* emptied) noexcept {
    emptied->clear_for_reuse();
    emptied->next = spares_;
    spares_ = emptied;
  }

  // The spares of the states given back since the last time.
  void take_back() noexcept {
    if (returned_ == nullptr) return;
    for (state* s = returned_->take_all(); s != nullptr;) spare(std::exchange(s, s->next));
  }

  // What a kept state's storage counts against room(): its arrays' room.
  static std::size_t room_of(const state& kept) noexcept {
    return kept.entries.capacity() + kept.blocked.capacity() + kept.removed.capacity();
  }

  void take(retired_states& other) noexcept {
    oldest_ = std::exchange(other.oldest_, nullptr);
    newest_ = std::exchange(other.newest_, nullptr);
    spares_ = std::exchange(other.spares_, nullptr);
    returned_ = std::exchange(other.returned_, nullptr);
    spare_count_ = std::exchange(other.spare_count_, 0);
    spare_size_ = std::exchange(other.spare_size_, 0);
    unchecked_ = std::exchange(other.unchecked_, 0);
    unchecked_size_ = std::exchange(other.unchecked_size_, 0);
  }

  state* oldest_ = nullptr;
  state* newest_ = nullptr;
  state* spares_ = nullptr;
  // Where states handed back after the lock return (made at the first).
  returned_states<T>* returned_ = nullptr;
  std::size_t spare_count_ = 0;
  std::size_t spare_size_ = 0;
  std::size_t unchecked_ = 0;
  std::size_t unchecked_size_ = 0;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_SHARED_STATE_HPP
