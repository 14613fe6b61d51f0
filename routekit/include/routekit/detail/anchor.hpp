// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_ANCHOR_HPP
#define ROUTEKIT_DETAIL_ANCHOR_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <cstdint>

namespace routekit::detail {

// A tracked destination's place in its router's list of destinations whose
// owner has died. Linked by the routing that finds the owner dead, at most
// once; unlinked by the next change, or by the destination's destructor.
struct dead_link {
  dead_link* next = nullptr;
  // The destination this is the link of, as the router's index knows it.
  const void* clone = nullptr;
  std::atomic<bool> dead{false};
};

// What a router shares with the connections, scoped registrations and
// tracked destinations that name it: where it lives now, how to reach a
// registration in it, and the tracked destinations found dead.
//
// A router creates one with its first registration, moves it along when the
// router moves, and empties it (router null) before it releases a clone in
// its destructor, `clear` or move assignment, so that a registration that
// outlives the router, or is destroyed by a clone's destructor, finds no
// router and does nothing.
struct anchor {
  void* router = nullptr;
  // Remove, or say whether the router holds, the registration of `clone`
  // whose serial is `serial`.
  bool (*remove)(void* router, const void* clone, std::uint64_t serial) = nullptr;
  bool (*holds)(const void* router, const void* clone, std::uint64_t serial) noexcept = nullptr;
  // A shared router's: remove it as `remove` does, then wait until no
  // routing on another thread is inside the destination or can still offer
  // it a record. Null for a router, whose `remove` is all it takes.
  bool (*end)(void* router, const void* clone, std::uint64_t serial) = nullptr;

  // Pushed onto by routings, which may run on several threads at once; read
  // and unlinked only by changes. A router's changes never overlap a
  // routing on another thread; a shared router's may, and it makes sure
  // instead that no link of a destination it deletes is left in the list
  // (`shared`), so that a destination's destructor need not look.
  std::atomic<dead_link*> dead{nullptr};
  bool shared = false;

  // Links `link` once: the first routing to find its owner dead does.
  void mark_dead(dead_link& link) noexcept {
    if (link.dead.exchange(true, std::memory_order_relaxed)) return;
    dead_link* head = dead.load(std::memory_order_relaxed);
    do {
      link.next = head;
    } while (!dead.compare_exchange_weak(head, &link, std::memory_order_release,
                                         std::memory_order_relaxed));
  }

  // Takes the whole list.
  dead_link* take_dead() noexcept {
    if (dead.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return dead.exchange(nullptr, std::memory_order_acquire);
  }

  // Puts back, in front and in the same order, what a change took and could
  // not remove.
  void put_back(dead_link* first) noexcept {
    dead_link* last = first;
    while (last->next != nullptr) last = last->next;
    dead_link* head = dead.load(std::memory_order_relaxed);
    do {
      last->next = head;
    } while (!dead.compare_exchange_weak(head, first, std::memory_order_release,
                                         std::memory_order_relaxed));
  }

  // Unlinks `link`, if it is linked: for a destination that goes before the
  // next change has taken it.
  void forget(dead_link& link) noexcept {
    if (shared || !link.dead.load(std::memory_order_relaxed)) return;
    dead_link* head = dead.load(std::memory_order_acquire);
    if (head == &link) {
      dead.store(link.next, std::memory_order_relaxed);
      return;
    }
    for (dead_link* at = head; at != nullptr; at = at->next) {
      if (at->next == &link) {
        at->next = link.next;
        return;
      }
    }
  }

  // Unblock the registration of `clone` whose serial is `serial`, if it is
  // blocked: false, and nothing done, when it is not, or when `clone` is
  // now another registration's (a later clone at the same address), so
  // that a scoped_block never unblocks what it did not block. A change of
  // the router, which reaps first, as every change does.
  bool (*unblock)(void* router, const void* clone, std::uint64_t serial) = nullptr;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_ANCHOR_HPP
