// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_SHARED_STATE_HPP
#define ROUTEKIT_DETAIL_SHARED_STATE_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>

namespace routekit::detail {

// Gives up `handle`'s share when another holder has one too, leaving the
// handle empty. Called under the writers' lock, where every count changes:
// a handle left holding its destination is then the only one that does,
// and releasing it later, outside the lock, touches nothing another thread
// can reach.
template <class T>
void keep_sole_share(destination_handle<T>& handle) noexcept {
  if (handle.count == nullptr || *handle.count == 1) return;
  --*handle.count;
  handle.count = nullptr;
  handle.dest = nullptr;
}

// One state of a shared router: once published, read by routings on any
// thread and changed no more, except that a change made inside a routing
// points entries of the destinations it removed at removed_destination
// (see shared_router::editor::publish).
template <class T>
struct shared_state {
  // What a routing reads: the destinations in trying order, then the
  // default (null when none).
  std::atomic<destination<T>*>* walk = nullptr;
  std::atomic<destination<T>*>* walk_end = nullptr;
  std::atomic<destination<T>*> fallback{nullptr};

  // The shares this state holds, in the same order.
  std::vector<destination_handle<T>> handles;
  std::optional<destination_handle<T>> fallback_handle;

  // Snapshots holding this state.
  std::atomic<std::size_t> snapshots{0};
  // Once retired: the epoch it was retired in, and the next retired state.
  std::uint64_t retired_at = 0;
  shared_state* next = nullptr;

  shared_state() = default;
  // A copy of `base`'s shares, to be changed and published; under the
  // writers' lock, like every share copied.
  struct copy_tag {};
  shared_state(const shared_state& base, copy_tag /*tag*/)
      : handles(base.handles), fallback_handle(base.fallback_handle) {}
  shared_state(const shared_state&) = delete;
  shared_state& operator=(const shared_state&) = delete;
  ~shared_state() { delete[] walk; }

  // Builds what routings read from the shares; the only allocation of a
  // publication.
  void build_walk() {
    if (!handles.empty()) {
      walk = new std::atomic<destination<T>*>[handles.size()];
      walk_end = walk + handles.size();
      for (std::size_t i = 0; i != handles.size(); ++i) {
        walk[i].store(handles[i].dest, std::memory_order_relaxed);
      }
    }
    fallback.store(fallback_handle ? fallback_handle->dest : nullptr, std::memory_order_relaxed);
  }

  // See keep_sole_share: after this, deleting the state outside the lock
  // deletes exactly the destinations that no one else holds.
  void keep_sole_shares() noexcept {
    for (destination_handle<T>& handle : handles) keep_sole_share(handle);
    if (fallback_handle) keep_sole_share(*fallback_handle);
  }
};

// The state of every shared router of `T` that holds nothing: never
// retired, never freed.
template <class T>
inline shared_state<T> empty_shared_state{};

// What a change lets go of: states no routing reaches any more, and
// handles taken out. Filled under the writers' lock, released after it:
// the destinations' destructors never run under the lock.
template <class T>
class released_later {
 public:
  released_later() = default;
  released_later(const released_later&) = delete;
  released_later& operator=(const released_later&) = delete;
  ~released_later() {
    while (states_ != nullptr) delete std::exchange(states_, states_->next);
  }

  void take(shared_state<T>* state) noexcept {
    state->keep_sole_shares();
    state->next = states_;
    states_ = state;
  }

  void take(std::vector<destination_handle<T>>& handles) noexcept {
    for (destination_handle<T>& handle : handles) keep_sole_share(handle);
    handles_.swap(handles);
  }

 private:
  shared_state<T>* states_ = nullptr;
  std::vector<destination_handle<T>> handles_;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_SHARED_STATE_HPP
