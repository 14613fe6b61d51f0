// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_REGISTRY_HPP
#define ROUTEKIT_DETAIL_REGISTRY_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/anchor.hpp>
#include <routekit/detail/clone_index.hpp>

namespace routekit::detail {

// Where each registration of a router is, beside the array that routing
// walks, and what names it from outside:
// - the index from clone to handle, which holds, for a handle in the array,
//   what the order needs to find it (`Algorithms::locate`), and for a
//   blocked one its place in the blocked list, flagged; with the serial of
//   every registration;
// - the handles of the blocked destinations, in no particular order;
// - the token shared with connections, scoped registrations and tracked
//   destinations (detail/anchor.hpp), made by the first registration.
// Routing reads none of it. It never touches the array: the router passes
// the live array in where a lookup needs it, and the index is told of every
// handle the order's algorithms move (`mover()`).
template <class T, class Algorithms>
class registry {
 public:
  using handle = destination_handle<T>;
  using array = std::vector<handle>;
  // Not blocked, or not held at all.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  registry() = default;
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;
  registry(registry&&) noexcept = default;
  registry& operator=(registry&&) noexcept = default;
  ~registry() = default;

  // Where `clone`'s handle is in `live`, or live.size() when it is not
  // there (blocked ones included).
  std::size_t position(const destination<T>* clone, const array& live) const noexcept {
    const std::uint64_t value = index_.find(clone);
    if (value == clone_index::absent || (value & blocked_bit) != 0) return live.size();
    return Algorithms::locate(live, value, clone);
  }

  // Where a blocked `clone` waits in the blocked list, or none.
  std::size_t parked(const destination<T>* clone) const noexcept {
    const std::uint64_t value = index_.find(clone);
    return value == clone_index::absent || (value & blocked_bit) == 0
               ? none
               : static_cast<std::size_t>(value & ~blocked_bit);
  }

  // The handle holding `clone`, in `live` or in the blocked list, or null.
  const handle* find(const destination<T>* clone, const array& live) const noexcept {
    const std::uint64_t value = index_.find(clone);
    if (value == clone_index::absent) return nullptr;
    if ((value & blocked_bit) != 0)
      return &blocked_[static_cast<std::size_t>(value & ~blocked_bit)];
    const std::size_t at = Algorithms::locate(live, value, clone);
    return at == live.size() ? nullptr : &live[at];
  }

  bool contains(const destination<T>* clone) const noexcept {
    return index_.find(clone) != clone_index::absent;
  }

  // The serial of `clone`'s registration, or 0.
  std::uint64_t serial_of(const void* clone) const noexcept { return index_.serial_of(clone); }

  // Makes room for one more registration, before anything else changes.
  void reserve_one_more() { index_.reserve_one_more(); }

  // `added` was just appended to an array at `at`, as a new registration.
  void added(const handle& added, std::size_t at) noexcept {
    index_.insert(added.dest, Algorithms::hint(added, at));
  }

  // `moved` was appended to an array at `at`, coming back from the blocked
  // list.
  void returned(const handle& moved, std::size_t at) noexcept {
    index_.move(moved.dest, Algorithms::hint(moved, at));
  }

  // `clone`, held in the array, is being removed from it.
  void erased(const destination<T>* clone) noexcept { index_.erase(clone); }

  // `clone`, held in the array, now has `priority`.
  void reprioritised(const destination<T>* clone, std::uint32_t priority) noexcept {
    Algorithms::reprioritised(index_, clone, priority);
  }

  // What the order's algorithms tell of every handle they move.
  auto mover() noexcept {
    return [this](const handle& moved, std::size_t at) noexcept {
      Algorithms::moved(index_, moved, at);
    };
  }

  // The blocked destinations' handles.
  array& blocked() noexcept { return blocked_; }

  // Makes room to block one more, before anything else changes.
  void reserve_parking() { blocked_.reserve(blocked_.size() + 1); }

  // Blocks `taken`, which has just left the array: it waits in the blocked
  // list, and the index says so. reserve_parking must have made room.
  void park(const handle& taken) noexcept {
    blocked_.push_back(taken);
    index_.move(taken.dest, blocked_bit | (blocked_.size() - 1));
  }

  // Takes blocked_[at] out of the blocked list, its own index entry having
  // been dealt with: the last one fills the gap.
  void unpark(std::size_t at) noexcept {
    if (at + 1 != blocked_.size()) {
      blocked_[at] = blocked_.back();
      index_.move(blocked_[at].dest, blocked_bit | at);
    }
    blocked_.pop_back();
  }

  // Forgets a blocked `clone`, which waits at `at`, releasing the blocked
  // list's share of it: the caller holds one of its own, to release last.
  void forget_parked(const destination<T>* clone, std::size_t at) noexcept {
    index_.erase(clone);
    unpark(at);
  }

  // Forgets every registration, and hands the blocked ones' handles over
  // for release. Serials are not handed out again.
  array clear() noexcept {
    detach();
    index_.clear();
    array held;
    held.swap(blocked_);
    return held;
  }

  // The token, made by the first registration of the router at `router`,
  // with its ways to reach a registration there. May throw
  // std::bad_alloc, before anything changes.
  template <class Remove, class Holds>
  const std::shared_ptr<anchor>& token(void* router, Remove remove, Holds holds) {
    if (!anchor_) {
      auto made = std::make_shared<anchor>();
      made->router = router;
      made->remove = remove;
      made->holds = holds;
      anchor_ = std::move(made);
    }
    return anchor_;
  }

  // Removes, by `remove(clone)`, the tracked destinations that routings
  // found dead since the last time, most recently found first. If a removal
  // throws (std::bad_alloc, inside a routing), the ones not yet removed are
  // put back as they were, for the next change.
  template <class Remove>
  void reap(Remove remove) {
    if (!anchor_) return;
    dead_link* dead = anchor_->take_dead();
    if (dead == nullptr) return;
    struct relink {
      relink(anchor& to, dead_link*& left) noexcept : to_(to), left_(left) {}
      relink(const relink&) = delete;
      relink& operator=(const relink&) = delete;
      ~relink() {
        if (left_ != nullptr) to_.put_back(left_);
      }
      anchor& to_;
      dead_link*& left_;
    } on_failure{*anchor_, dead};
    while (dead != nullptr) {
      // Read first: the removal may delete the link with its destination.
      dead_link* const next = dead->next;
      remove(static_cast<const destination<T>*>(dead->clone));
      dead = next;
    }
  }

  // The token, which may be null.
  const std::shared_ptr<anchor>& token() const noexcept { return anchor_; }

  // The router moved to `router`: the token follows it.
  void follow(void* router) noexcept {
    if (anchor_) anchor_->router = router;
  }

  // Lets the token go: what it names from here on is no router, and its
  // list of destinations found dead is dropped, since nothing will take it
  // (their destructors then find it empty at once).
  void detach() noexcept {
    if (!anchor_) return;
    anchor_->dead.store(nullptr, std::memory_order_relaxed);
    std::exchange(anchor_, nullptr)->router = nullptr;
  }

 private:
  static constexpr std::uint64_t blocked_bit = std::uint64_t{1} << 63U;

  clone_index index_;
  array blocked_;
  std::shared_ptr<anchor> anchor_;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_REGISTRY_HPP
