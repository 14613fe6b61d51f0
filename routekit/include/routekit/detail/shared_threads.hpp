// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_SHARED_THREADS_HPP
#define ROUTEKIT_DETAIL_SHARED_THREADS_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <functional>
#include <vector>

#include <routekit/destination.hpp>
#include <routekit/detail/epochs.hpp>
#include <routekit/detail/shared_state.hpp>

// What a shared router knows of the calls on the thread that changes it:
// the batches under way there, and what the routings there still reach.
namespace routekit::detail {

// The shared routers whose modify is running its callable on this thread,
// innermost first, as frames on those calls' stacks: their locks are held
// there, so their changes, snapshot() and wait_for_routings() would
// deadlock, however deep the batches nest.
struct modify_frame {
  const void* router;
  const modify_frame* outer;
};
inline thread_local const modify_frame* modified_routers = nullptr;

inline bool modifying(const void* router) noexcept {
  for (const modify_frame* f = modified_routers; f != nullptr; f = f->outer) {
    if (f->router == router) return true;
  }
  return false;
}

// What the routings under way on this thread reach of a shared router's
// states, for a scan made inside one of them (`owner` null: none): the
// states they walk, and every destination listed in those states'
// entries or default, which a routing here may be in the middle of
// calling, or may still offer the record. A published state's entries
// are never rewritten, and a state a routing walks is kept whole, so
// this is evidence that no change on any thread alters: a walk array may
// have had entries stopped since (by changes here or on other threads
// inside their own routings of the same state), which says nothing of
// the calls already under way. The scan leaves this thread's slot out
// and asks here instead, so that a routing that makes many changes does
// not hold back every state they replace.
template <class T>
class routings_here {
  using state = shared_state<T>;

 public:
  // `owner`: what the router's states name as their owner, or null outside
  // a routing (the scan then leaves no slot out and asks nothing here).
  explicit routings_here(const void* owner) noexcept : owner_(owner) {}

  // The slot the scan may leave out.
  const epochs::slot* slot() const noexcept { return owner_ != nullptr ? epochs::mine : nullptr; }

  bool walks(const state& candidate) const noexcept {
    bool found = false;
    if (owner_ != nullptr) {
      epochs::for_each_walked(
          [&](const epochs::walked_state* walked) { found |= walked == &candidate; });
    }
    return found;
  }

  // Sorts the candidate's `removed`, which nothing else reads in order.
  bool may_reach(state& candidate) const noexcept {
    std::vector<shared_entry<T>>& removed = candidate.removed;
    if (owner_ == nullptr || removed.empty()) return false;
    std::ranges::sort(removed, std::less<>{}, &shared_entry<T>::dest);
    const auto listed = [&removed](const destination<T>* dest) {
      return dest != nullptr &&
             std::ranges::binary_search(removed, dest, std::less<>{}, &shared_entry<T>::dest);
    };
    bool reached = false;
    epochs::for_each_walked([&](const epochs::walked_state* walked) {
      if (reached || walked->owner != owner_) return;
      const auto& seen = static_cast<const state&>(*walked);
      for (const shared_entry<T>& held : seen.entries) {
        if (listed(held.dest)) {
          reached = true;
          return;
        }
      }
      reached = listed(seen.fallback_entry.dest);
    });
    return reached;
  }

 private:
  const void* owner_;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_SHARED_THREADS_HPP
