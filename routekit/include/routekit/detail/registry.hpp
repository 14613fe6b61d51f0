// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_REGISTRY_HPP
#define ROUTEKIT_DETAIL_REGISTRY_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/anchor.hpp>
#include <routekit/detail/clone_index.hpp>
#include <routekit/order.hpp>

namespace routekit::detail {

// Where each registration of a router is, beside the array that routing
// walks, and what names it from outside:
// - the serial of every registration, handed out from 1 and never again in
//   the router's life, so that a clone address the allocator hands out
//   again, to a later registration, never matches an earlier one's serial.
//   The counter is here; each serial lies beside its handle's count
//   (detail::share_cell), in the allocation the handle makes anyway, and
//   its top bit (`tracked_serial`) says whether the registration is of a
//   tracked destination, for remove_expired to find them with no RTTI;
// - while the router is small, nothing more: a clone is found by walking
//   the array (or the blocked list), which for a few dozen handles costs
//   less than keeping an index;
// - once the router holds more than `index_above` registrations, the index
//   from clone to handle (detail/clone_index.hpp), which holds, for a handle
//   in the array, what the order needs to find it (`Algorithms::locate`),
//   and for a blocked one its place in the blocked list, flagged. It goes
//   again when the router is back to `index_until`, so a router swinging
//   across one size does not build it at every change;
// - the handles of the blocked destinations, in no particular order;
// - the token shared with connections, scoped registrations and tracked
//   destinations (detail/anchor.hpp), made when one of them first needs it.
// The last three live in one block, which the first of them (or a default)
// makes: a router that only ever adds and removes destinations, up to
// `index_above` of them, never makes it.
// Routing reads none of it. It never touches the array: the router passes
// the live array in where a lookup needs it, and the index is told of every
// handle the order's algorithms move (`moving()`).
template <class T, class Algorithms>
class registry {
 public:
  using handle = destination_handle<T>;
  using array = std::vector<handle>;
  // Not blocked, or not held at all.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  // Registrations beyond which the index finds clones, and down to which it
  // is kept: see BENCHMARKS.md for the measurements they come from.
  static constexpr std::size_t index_above = 64;
  static constexpr std::size_t index_until = 16;

  registry() = default;
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;
  registry(registry&& other) noexcept
      : books_(std::exchange(other.books_, nullptr)),
        last_serial_(std::exchange(other.last_serial_, 0)) {}
  registry& operator=(registry&& other) noexcept {
    if (this != &other) {
      delete std::exchange(books_, std::exchange(other.books_, nullptr));
      last_serial_ = std::exchange(other.last_serial_, 0);
    }
    return *this;
  }
  // Leaves the block to the router's destructor (forget_all), which
  // checks once whether there is one: an empty router's destruction stays
  // a few instructions.
  ~registry() = default;

  // Lets the block go, and with it the blocked handles' shares: the last
  // thing a router's destructor does.
  void forget_all() noexcept { delete std::exchange(books_, nullptr); }

  // Whether a router whose default is `fallback` holds nothing but its
  // array: no default, no block (so no token and no blocked destinations).
  // One test, so that an empty router's destructor has nothing more to do.
  bool array_only(const void* fallback) const noexcept {
    return (std::bit_cast<std::uintptr_t>(books_) | std::bit_cast<std::uintptr_t>(fallback)) == 0;
  }

  // Where `clone`'s handle is in `live`, or live.size() when it is not
  // there (blocked ones included).
  // A small router's walk goes in line with the removal that calls it.
  [[gnu::always_inline]] std::size_t position(const destination<T>* clone,
                                              const array& live) const noexcept {
    if (indexed()) return indexed_position(clone, live);
    const handle* const first = live.data();
    const handle* const end = first + live.size();
    const handle* at = first;
    while (at != end && at->dest != clone) ++at;
    return static_cast<std::size_t>(at - first);
  }

  // Where a blocked `clone` waits in the blocked list, or none.
  std::size_t parked(const destination<T>* clone) const noexcept {
    if (books_ == nullptr) return none;
    if (books_->index.built()) {
      const std::uint64_t value = books_->index.find(clone);
      return value == clone_index::absent || (value & blocked_bit) == 0
                 ? none
                 : static_cast<std::size_t>(value & ~blocked_bit);
    }
    const array& waiting = books_->blocked;
    for (std::size_t at = 0; at != waiting.size(); ++at) {
      if (waiting[at].dest == clone) return at;
    }
    return none;
  }

  // The handle holding `clone`, in `live` or in the blocked list, or null.
  const handle* find(const destination<T>* clone, const array& live) const noexcept {
    const std::size_t at = position(clone, live);
    if (at != live.size()) return &live[at];
    const std::size_t waits = parked(clone);
    return waits == none ? nullptr : &books_->blocked[waits];
  }

  bool contains(const destination<T>* clone, const array& live) const noexcept {
    return clone != nullptr && find(clone, live) != nullptr;
  }

  // The serial of `clone`'s registration, or 0.
  std::uint64_t serial_of(const destination<T>* clone, const array& live) const noexcept {
    if (clone == nullptr) return 0;
    const handle* const held = find(clone, live);
    return held == nullptr ? 0 : serial_beside(held->count);
  }

  // Makes room for one more registration of a router whose array is
  // `live`, before anything else changes: the one past index_above makes
  // the index, and later ones may grow it. Strong guarantee.
  void reserve_one_more(const array& live) {
    // Without a block there is nothing blocked and no index: only the
    // array's size counts.
    if (books_ == nullptr && live.size() != index_above) [[likely]] {
      return;
    }
    make_room(live);
  }

  // `added` was just appended to an array at `at`, as a new registration,
  // which takes the next serial, flagged when its clone is a tracked one.
  void added(const handle& added, std::size_t at, bool tracked = false) noexcept {
    set_serial_beside(added.count, ++last_serial_ | (tracked ? tracked_serial : 0));
    if (indexed()) books_->index.insert(added.dest, Algorithms::hint(added, at));
  }

  // `moved` was appended to an array at `at`, coming back from the blocked
  // list.
  void returned(const handle& moved, std::size_t at) noexcept {
    if (indexed()) books_->index.move(moved.dest, Algorithms::hint(moved, at));
  }

  // `clone`, held in the array, is being removed from it.
  [[gnu::always_inline]] void erased(const destination<T>* clone) noexcept { forget(clone); }

  // `clone`, held in the array, now has `priority`.
  void reprioritised(const destination<T>* clone, std::uint32_t priority) noexcept {
    if (indexed()) Algorithms::reprioritised(books_->index, clone, priority);
  }

  // Runs `act(moved)` with what the order's algorithms must tell of every
  // handle they move: the index hears of it, when there is one; a small
  // router's algorithms run with nothing to tell.
  template <class Act>
  [[gnu::always_inline]] void moving(Act act) noexcept {
    if (indexed()) {
      act([this](const handle& moved, std::size_t at) noexcept {
        Algorithms::moved(books_->index, moved, at);
      });
    } else {
      act(ignore_moves{});
    }
  }

  // The blocked destinations' handles.
  std::span<handle> blocked() noexcept {
    return books_ == nullptr ? std::span<handle>() : std::span<handle>(books_->blocked);
  }

  // Makes room to block one more, before anything else changes.
  void reserve_parking() {
    open();
    books_->blocked.reserve(books_->blocked.size() + 1);
  }

  // Blocks `taken`, which has just left the array: it waits in the blocked
  // list, and the index says so. reserve_parking must have made room.
  void park(const handle& taken) noexcept {
    array& waiting = books_->blocked;
    waiting.push_back(taken);
    if (books_->index.built()) books_->index.move(taken.dest, blocked_bit | (waiting.size() - 1));
  }

  // Takes blocked_[at] out of the blocked list, its own index entry having
  // been dealt with: the last one fills the gap.
  void unpark(std::size_t at) noexcept {
    array& waiting = books_->blocked;
    if (at + 1 != waiting.size()) {
      waiting[at] = waiting.back();
      if (books_->index.built()) books_->index.move(waiting[at].dest, blocked_bit | at);
    }
    waiting.pop_back();
  }

  // Forgets a blocked `clone`, which waits at `at`, releasing the blocked
  // list's share of it: the caller holds one of its own, to release last.
  void forget_parked(const destination<T>* clone, std::size_t at) noexcept {
    forget(clone);
    unpark(at);
  }

  // Forgets every registration, and hands the blocked ones' handles over
  // for release. Serials are not handed out again.
  array clear() noexcept {
    detach();
    if (books_ == nullptr) return {};
    books_->index.release();
    return std::exchange(books_->blocked, {});
  }

  // The router's token, made the first time it is asked for (and the
  // block with it), with its ways to reach a registration of the router at
  // `router`. May throw std::bad_alloc, and then changes nothing a router
  // shows: so const operations may make it too (connection_for).
  template <class Remove, class Holds, class Unblock>
  const std::shared_ptr<anchor>& token(void* router, Remove remove, Holds holds, Unblock unblock) {
    open();
    if (!books_->token) {
      auto made = std::make_shared<anchor>();
      made->router = router;
      made->remove = remove;
      made->holds = holds;
      made->unblock = unblock;
      books_->token = std::move(made);
    }
    return books_->token;
  }

  // Whether `held`, a handle of the router's, holds a tracked destination
  // (a detail::tracked_base<T>).
  static bool tracked(const handle& held) noexcept {
    return (serial_beside(held.count) & tracked_serial) != 0;
  }

  // Whether the token was ever made (since the last clear): a router that
  // has none holds no tracked destination.
  bool tokened() const noexcept { return books_ != nullptr && books_->token; }

  // Whether routings have found tracked destinations dead since the last
  // reap.
  bool found_dead() const noexcept {
    return books_ != nullptr && books_->token &&
           books_->token->dead.load(std::memory_order_relaxed) != nullptr;
  }

  // Removes, by `remove(clone)`, the tracked destinations that routings
  // found dead since the last time, most recently found first. If a removal
  // throws (std::bad_alloc, inside a routing), the ones not yet removed are
  // put back as they were, for the next change.
  template <class Remove>
  void reap(Remove remove) {
    if (books_ == nullptr || !books_->token) return;
    anchor& token = *books_->token;
    dead_link* dead = token.take_dead();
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
    } on_failure{token, dead};
    while (dead != nullptr) {
      // Read first: the removal may delete the link with its destination.
      dead_link* const next = dead->next;
      remove(static_cast<const destination<T>*>(dead->clone));
      dead = next;
    }
  }

  // The router moved to `router`: the token follows it.
  void follow(void* router) noexcept {
    if (books_ != nullptr && books_->token) books_->token->router = router;
  }

  // Lets the token go: what it names from here on is no router, and its
  // list of destinations found dead is dropped, since nothing will take it
  // (their destructors then find it empty at once).
  void detach() noexcept {
    if (books_ == nullptr || !books_->token) return;
    books_->token->dead.store(nullptr, std::memory_order_relaxed);
    std::exchange(books_->token, nullptr)->router = nullptr;
  }

 private:
  static constexpr std::uint64_t blocked_bit = std::uint64_t{1} << 63U;
  // A serial's flag for a tracked destination's registration: serials
  // count from 1 and never reach it.
  static constexpr std::uint64_t tracked_serial = std::uint64_t{1} << 63U;

  struct books {
    clone_index index;
    array blocked;
    std::shared_ptr<anchor> token;
  };

  // Makes the block, if there is none yet. Strong guarantee.
  void open() {
    if (books_ == nullptr) books_ = new books;
  }

  bool indexed() const noexcept { return books_ != nullptr && books_->index.built(); }

  // reserve_one_more's work when there is a block, or the array is at
  // index_above.
  void make_room(const array& live) {
    open();
    const std::size_t registrations = live.size() + books_->blocked.size();
    if (books_->index.built()) {
      books_->index.reserve_for(registrations + 1);
    } else if (registrations == index_above) {
      build_index(live);
    }
  }

  // Forgets `clone`, which is registered; the index goes when the router
  // is back to index_until.
  [[gnu::always_inline]] void forget(const destination<T>* clone) noexcept {
    if (indexed()) forget_indexed(clone);
  }
  // forget's way for a router with an index.
  void forget_indexed(const destination<T>* clone) noexcept {
    books_->index.erase(clone);
    if (books_->index.size() <= index_until) books_->index.release();
  }

  // position's way for a router with an index.
  std::size_t indexed_position(const destination<T>* clone, const array& live) const noexcept {
    const std::uint64_t value = books_->index.find(clone);
    if (value == clone_index::absent || (value & blocked_bit) != 0) return live.size();
    return Algorithms::locate(live, value, clone);
  }

  // Moves the router's registrations to an index, with room for one more.
  // Strong guarantee.
  void build_index(const array& live) {
    const array& waiting = books_->blocked;
    clone_index built;
    built.reserve_for(live.size() + waiting.size() + 1);
    for (std::size_t at = 0; at != live.size(); ++at) {
      built.insert(live[at].dest, Algorithms::hint(live[at], at));
    }
    for (std::size_t at = 0; at != waiting.size(); ++at) {
      built.insert(waiting[at].dest, blocked_bit | at);
    }
    books_->index = std::move(built);
  }

  books* books_ = nullptr;
  std::uint64_t last_serial_ = 0;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_REGISTRY_HPP
