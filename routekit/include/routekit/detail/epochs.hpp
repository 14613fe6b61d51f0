// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_EPOCHS_HPP
#define ROUTEKIT_DETAIL_EPOCHS_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

// ThreadSanitizer neither sees membarrier's pairing nor accepts
// atomic_thread_fence, so its builds run the stand-ins described below.
#if defined(__SANITIZE_THREAD__)
#define ROUTEKIT_FENCE_STAND_INS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ROUTEKIT_FENCE_STAND_INS 1
#endif
#endif
#ifndef ROUTEKIT_FENCE_STAND_INS
#define ROUTEKIT_FENCE_STAND_INS 0
#endif

// ROUTEKIT_NO_MEMBARRIER leaves membarrier out, as on a system without it:
// every routing then pays a full fence. Like every macro that changes
// routekit's code, it must be alike in every translation unit of a program.
#if defined(__linux__) && !ROUTEKIT_FENCE_STAND_INS && !defined(ROUTEKIT_NO_MEMBARRIER)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(SYS_membarrier)
#define ROUTEKIT_HAS_MEMBARRIER 1
#endif
#endif
#ifndef ROUTEKIT_HAS_MEMBARRIER
#define ROUTEKIT_HAS_MEMBARRIER 0
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define ROUTEKIT_HAS_ATFORK 1
#else
#define ROUTEKIT_HAS_ATFORK 0
#endif

// When the states that shared routers retire can be freed.
//
// Every thread that routes owns a slot. A routing (a reader) stores in it
// the epoch it reads, then loads its router's current state, walks it, and
// stores 0. A change (a writer) publishes a new state, then retires the old
// one tagged with R, the epoch it replaces by R + 1. A retired state may be
// freed once no slot announces an epoch of R or less:
//
// (a) A reader that announces more than R read the epoch after the
//     increment, which follows the publication: acquiring the epoch, it then
//     loads the new state or a later one, never the retired one.
// (b) A reader that announces R or less may hold the retired state, so the
//     scan must see its announcement. Announce (store), then load the state;
//     publish (store), then scan (load): the store-load pattern, which needs
//     a full fence on both sides. The reader's side is a compiler barrier;
//     the writer's is membarrier's private expedited command, which runs a
//     full barrier on every CPU running a thread of this process and so
//     stands in for every reader's fence (P1202's asymmetric fences). Either
//     the scan sees the announcement, or the reader's load comes after the
//     publication and finds the new state. Without membarrier, both sides
//     use a sequentially consistent fence.
// (c) The final store of 0 is a release and the scan loads acquire, so
//     everything the routing read happens before the free. The announcement
//     is a release too: a scan that reads a later routing's announcement
//     orders the earlier routing's reads as well.
//
// A routing inside another (a destination routing a record through any
// shared router) keeps the outer routing's announcement: it began later,
// so it reads states at least as new, and (a) and (b) still hold for it.
//
// Deferred scans. A change need not scan at once: (b) holds for any scan
// made after a heavy fence that the publication happens-before, on any
// thread. The publication is sequenced before the change's epoch
// increment, and the router's lock, or the epoch's read-modify-writes,
// order it before any later scan's fence; a later fence is as good as one
// made at once, since the heavy side is cumulative: it makes every store
// that happens-before it, this thread's or another's, visible to each
// routing's later loads.
//
// (d) A scan inside a routing leaves its own thread's slot out, so that a
//     routing that makes many changes does not hold back every state they
//     replace. What this thread's routings may reach instead is read from
//     evidence no change rewrites: the states they walk (each routing notes
//     its own, see reading; a state walked here is retired with a tag at
//     or above this slot's announcement, so other threads' scans keep it,
//     and this thread's keep it whole), and in those states the entries and
//     the default, which never change once published. Any destination a
//     routing here is in the middle of calling, or will still offer the
//     record, was loaded from the walk of one of those states, and so is
//     listed among its entries or is its default: a removed destination so
//     listed is kept. The walks themselves are no evidence: a change made
//     inside a routing, on this thread or on any other walking the same
//     state, points their entries at a placeholder, which stops later
//     offers but says nothing of a call under way.
// (e) The end of a registration that waits (wait_for_other_routings)
//     leaves its own thread's slot out too: waiting for its own routing
//     would never end. That is sound because the end first stops every
//     routing on this thread from offering the destination again: the
//     removal, if made here inside a routing, points the entries of the
//     states walked here at the placeholder, and so does the end itself
//     when another thread removed it first (by clone and serial, so a later
//     destination at the same address is left alone). What is left is a
//     call of this thread's already under way, which the end is made from
//     inside of, or which led to it, as with `router`. For the other
//     threads the wait is (a)-(c): the bound is an epoch read after the
//     removal's increment, which the router's lock orders before the read
//     wherever the removal was made; a routing announcing that epoch or a
//     later one loads a newer state, and the heavy fence before the scan
//     makes every older announcement visible.
//
// Under ThreadSanitizer, the announcement is an exchange that sets a hidden
// bit, and the heavy side clears the hidden bit of every slot with an RMW:
// a scan ignores announcements still hidden. That plays out the worst case
// of (b), an announcement that only the heavy side makes visible, in the
// terms TSan follows, RMWs on one location: every write to a slot is one
// then (the end of a routing too), and the heavy side begins with an RMW on
// the list of slots, which a new slot joins with one, so that it either
// visits a slot or the slot's first routing comes after it. A writer that
// skipped the heavy side would free states that routings still read, and
// TSan says so.
namespace routekit::detail::epochs {

// What a routing walks, as the routings on a thread note it: a change made
// inside a routing on that thread reads `owner` to tell whether it is a
// state of its own router (see shared_router_editor::publish).
struct walked_state {
  const void* owner = nullptr;
};

// One thread's announcement: 0 outside a routing.
struct alignas(64) slot {
  std::atomic<std::uint64_t> active{0};
  // The state the thread's outermost routing walks; read by the thread
  // alone.
  const walked_state* walked = nullptr;
  std::atomic<bool> taken{true};
  // Set once a thread that is ending has announced a routing in it (see
  // claim_and_announce): free again once `active` is back to 0.
  std::atomic<bool> give_back{false};
  // While the thread, inside a routing, waits for the routing in the slot
  // `waits_on` to end (see wait_for_other_routings): the bound it waits
  // for, so that a cycle of such waits can be told from a wait that ends.
  std::atomic<const slot*> waits_on{nullptr};
  std::atomic<std::uint64_t> waits_below{0};
  slot* next = nullptr;
};

// Process-wide, so that one scan covers the routings of every shared
// router and a thread needs one slot, reached with one thread-local access.
inline std::atomic<std::uint64_t> epoch{1};
inline std::atomic<slot*> slots{nullptr};
inline std::atomic<bool> full_fences{false};
// How many times the process registered for membarrier: once, or never
// where the system has no membarrier. Read by tests.
inline std::atomic<unsigned> registrations{0};
// This thread's slot, reached once per routing: in a shared library's code
// that takes a call to __tls_get_addr, unless ROUTEKIT_TLS_INITIAL_EXEC
// asks for the initial-exec model (see router.hpp for what that costs).
#if defined(ROUTEKIT_TLS_INITIAL_EXEC)
[[gnu::tls_model("initial-exec")]]
#endif
inline constinit thread_local slot* mine = nullptr;

inline constexpr std::uint64_t hidden = std::uint64_t{1} << 63;

// In a child process after fork(), only the forking thread exists: the
// slots of the others are freed, and what routings they had under way in
// the parent, which will never end here, no longer holds back the child's
// waits and frees. (membarrier's registration is the process's, and the
// child inherits it.)
inline void forget_other_threads() noexcept {
  const slot* const own = mine;
  for (slot* s = slots.load(std::memory_order_relaxed); s != nullptr; s = s->next) {
    if (s == own) continue;
    s->active.store(0, std::memory_order_relaxed);
    s->give_back.store(false, std::memory_order_relaxed);
    s->taken.store(false, std::memory_order_relaxed);
  }
}

// Whether the heavy side is membarrier; decided once, before any routing
// announces itself: when the first shared router is built (or earlier, by
// routekit::prepare_shared_routing), which happens-before any routing
// through it. Registration waits for a grace period once other threads
// run, so it is never left to a routing. Registers forget_other_threads
// for fork() too.
inline bool membarrier_registered() noexcept {
  static const bool registered = [] {
#if ROUTEKIT_HAS_ATFORK
    pthread_atfork(nullptr, nullptr, &forget_other_threads);
#endif
    bool ok = false;
#if ROUTEKIT_HAS_MEMBARRIER
    // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): syscall is how membarrier is reached
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
      registrations.fetch_add(1, std::memory_order_relaxed);
      ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
    }
    // NOLINTEND(cppcoreguidelines-pro-type-vararg)
#endif
    full_fences.store(!ok && !ROUTEKIT_FENCE_STAND_INS, std::memory_order_relaxed);
    return ok;
  }();
  return registered;
}

// Set once the thread's slot has been given back, as the thread ends.
inline thread_local bool exiting = false;

// Gives a thread's slot back when the thread ends.
struct slot_return {
  slot* held = nullptr;
  slot_return() = default;
  slot_return(const slot_return&) = delete;
  slot_return& operator=(const slot_return&) = delete;
  ~slot_return() {
    exiting = true;
    mine = nullptr;
    if (held != nullptr) held->taken.store(false, std::memory_order_release);
  }
};

// Announces a routing in slot `s`: the epoch it reads, then the light side
// of (b), before the routing loads its router's state.
[[gnu::always_inline]] inline void announce(slot* s) {
  const std::uint64_t now = epoch.load(std::memory_order_acquire);  // (a)
#if ROUTEKIT_FENCE_STAND_INS
  s->active.exchange(now | hidden, std::memory_order_acq_rel);
#else
  s->active.store(now, std::memory_order_release);  // (c)
  if (full_fences.load(std::memory_order_relaxed)) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
#endif
}

// Takes slot `s` if it is free: given back by its thread, or left by a
// thread that was ending once its last routing is over.
inline bool take(slot* s) noexcept {
  if (!s->taken.load(std::memory_order_relaxed) &&
      !s->taken.exchange(true, std::memory_order_acquire)) {
    return true;
  }
  return s->give_back.load(std::memory_order_acquire) &&
         s->active.load(std::memory_order_acquire) == 0 &&
         s->give_back.exchange(false, std::memory_order_acq_rel);
}

// A routing on a thread without a slot (its first, or one from a
// thread-local object's destructor after the slot was given back): claims
// a free slot, or a new one (which may throw std::bad_alloc), and
// announces the routing in it. Slots are never freed; a thread that ends
// leaves its slot to the next one. A thread that is ending cannot register
// the slot for return any more (thread-local objects built before its first
// routing are destroyed after slot_return): it keeps the slot for this
// routing only, as its own while the routing lasts (so that the routing is
// known as one, and those inside it ride on it), and the routing's end
// gives it back (see reading), which costs the other routings nothing.
[[gnu::noinline]] inline slot* claim_and_announce() {
  static_cast<void>(membarrier_registered());
  slot* claimed = nullptr;
  for (slot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (take(s)) {
      claimed = s;
      break;
    }
  }
  if (claimed == nullptr) {
    claimed = new slot;
    claimed->next = slots.load(std::memory_order_relaxed);
    while (!slots.compare_exchange_weak(claimed->next, claimed, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
  }
  announce(claimed);
  if (!exiting) {
    thread_local slot_return returned;
    returned.held = claimed;
  }
  mine = claimed;
  return claimed;
}

// The end of a routing that a thread made while it was ending: the slot is
// given back, to be taken again once its `active` is 0.
[[gnu::noinline]] inline void end_while_exiting(slot* s) noexcept {
  mine = nullptr;
#if ROUTEKIT_FENCE_STAND_INS
  s->active.exchange(0, std::memory_order_acq_rel);
#else
  s->active.store(0, std::memory_order_release);       // (c)
#endif
  s->give_back.store(true, std::memory_order_release);
}

// Whether this thread is inside a routing of any shared router.
inline bool in_routing() noexcept {
  const slot* const s = mine;
  return s != nullptr && s->active.load(std::memory_order_relaxed) != 0;
}

// The states walked by the routings inside the outermost one on this
// thread (destinations that route again), innermost first: frames on
// those routings' stacks. `ending` is the slot that an outermost routing
// made while its thread was ending gives back when it ends (null for the
// others): such a routing takes this path, so that the usual one stays as
// short as it is.
struct nested_walk {
  const walked_state* state;
  const nested_walk* outer;
  slot* ending;
};
inline thread_local const nested_walk* nested_walks = nullptr;

// Calls `visit` with each state that a routing under way on this thread
// walks (some maybe more than once). Inside a routing only.
template <class F>
void for_each_walked(F&& visit) {
  visit(mine->walked);
  for (const nested_walk* w = nested_walks; w != nullptr; w = w->outer) visit(w->state);
}

// A routing's announcement, for its whole length, and the state it walks,
// loaded from `current` once announced. The outermost routing on the
// thread announces, the ones inside it ride on it. Each notes its state
// for the changes made inside it on this thread: the outermost in its
// slot (one store), the others in a frame of their own.
class reading {
 public:
  // frame_ is set on the one path that reads it, so that the outermost
  // routing's path stores nothing more.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-member-init,clang-analyzer-optin.cplusplus.UninitializedObject)
  template <class State>
  [[gnu::always_inline]] explicit reading(const std::atomic<State*>& current) {
    slot* const s = mine;
    if (s == nullptr) [[unlikely]] {
      const bool ending = exiting;
      slot* const claimed = claim_and_announce();
      walked_ = load(current);
      claimed->walked = walked_;
      if (!ending) {
        own_ = claimed;
        return;
      }
      own_ = nullptr;
      frame_ = {walked_, nested_walks, claimed};
      nested_walks = &frame_;
      return;
    }
    if (s->active.load(std::memory_order_relaxed) != 0) {
      own_ = nullptr;
      walked_ = load(current);
      frame_ = {walked_, nested_walks, nullptr};
      nested_walks = &frame_;
      return;
    }
    own_ = s;
    announce(s);
    walked_ = load(current);
    s->walked = walked_;
  }
  // NOLINTEND(cppcoreguidelines-pro-type-member-init,clang-analyzer-optin.cplusplus.UninitializedObject)
  [[gnu::always_inline]] ~reading() {
    if (own_ == nullptr) {
      nested_walks = frame_.outer;
      if (frame_.ending != nullptr) [[unlikely]]
        end_while_exiting(frame_.ending);
      return;
    }
#if ROUTEKIT_FENCE_STAND_INS
    own_->active.exchange(0, std::memory_order_acq_rel);
#else
    own_->active.store(0, std::memory_order_release);  // (c)
#endif
  }
  reading(const reading&) = delete;
  reading& operator=(const reading&) = delete;

  // The state this routing walks.
  const walked_state* walked() const noexcept { return walked_; }

 private:
  // Acquire: pairs with the release that published the state, so that it
  // is read complete.
  template <class State>
  [[gnu::always_inline]] static const walked_state* load(const std::atomic<State*>& current) {
    return current.load(std::memory_order_acquire);
  }

  // Each set by the constructor on every path that reads it: no stores
  // beyond those on the routing's path.
  slot* own_;
  const walked_state* walked_;
  nested_walk frame_;
};

// The heavy side of (b), after a publication and before a scan.
inline void heavy_fence() {
#if ROUTEKIT_FENCE_STAND_INS
  slot* first = slots.load(std::memory_order_relaxed);
  while (!slots.compare_exchange_weak(first, first, std::memory_order_acq_rel)) {
  }
  for (slot* s = first; s != nullptr; s = s->next) {
    s->active.fetch_and(~hidden, std::memory_order_acq_rel);
  }
#else
#if ROUTEKIT_HAS_MEMBARRIER
  if (membarrier_registered()) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is how membarrier is reached
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0) return;
    // Registered, yet refused: routings rely on it, so nothing may be freed.
    std::fputs("routekit: membarrier failed after registering\n", stderr);
    std::abort();
  }
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// What a scan sees of slot `s` (acquire: (c)); an announcement still
// hidden counts as none.
inline std::uint64_t announced(const slot& s) noexcept {
  const std::uint64_t value = s.active.load(std::memory_order_acquire);
  return (value & hidden) != 0 ? 0 : value;
}

// After heavy_fence(): the oldest epoch announced by a routing in progress,
// or the largest value when none is. A state retired with a tag below it
// is reached by no routing. `skipped`, when given, is left out: the slot
// of the calling thread, whose routings know what they walk (see
// for_each_walked).
inline std::uint64_t oldest_routing(const slot* skipped = nullptr) noexcept {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (slot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s == skipped) continue;
    const std::uint64_t value = announced(*s);
    if (value != 0 && value < oldest) oldest = value;
  }
  return oldest;
}

// Retires a state that has just been replaced: its tag.
inline std::uint64_t retire() noexcept { return epoch.fetch_add(1, std::memory_order_acq_rel); }

// A wait's pause: a routing may last long (a destination that blocks), so
// yield at first, then sleep, twice as long each time up to a millisecond,
// so that a long wait costs a fraction of a percent of a core. The
// routings pay nothing for it.
inline void back_off(int& rounds) {
  if (rounds < 64) {
    std::this_thread::yield();
  } else {
    const int doublings = std::min(rounds - 64, 10);
    std::this_thread::sleep_for(std::chrono::microseconds(1 << doublings));
  }
  ++rounds;
}

// Waits until every routing that began before the call, of any shared
// router, has ended, and returns a bound: every state retired with a tag
// below it is reached by no routing. Stops the program inside a routing,
// which would wait for itself.
inline std::uint64_t wait_for_routings() {
  if (in_routing()) {
    std::fputs("routekit: wait_for_routings() called inside a routing would wait for itself\n",
               stderr);
    std::abort();
  }
  // Routings that read the epoch from here on announce `bound` or more.
  const std::uint64_t bound = retire() + 1;
  heavy_fence();
  int rounds = 0;
  for (slot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    for (std::uint64_t value = announced(*s); value != 0 && value < bound; value = announced(*s)) {
      back_off(rounds);
    }
  }
  return bound;
}

// Whether the thread waiting in slot `from` waits, through a chain of
// threads each waiting inside a routing for the next one's routing to
// end, for the routing in slot `own`, which cannot end while its thread
// waits: a cycle, in which no wait ever returns.
inline bool waits_for(const slot* from, const slot* own) noexcept {
  const slot* at = from;
  for (int hops = 0; hops != 64; ++hops) {
    const slot* const next = at->waits_on.load(std::memory_order_seq_cst);
    if (next == nullptr) return false;
    const std::uint64_t value = announced(*next);
    if (value == 0 || value >= at->waits_below.load(std::memory_order_seq_cst)) return false;
    if (next == own) return true;
    at = next;
  }
  return false;
}

[[noreturn]] inline void stop_waiting_in_cycle() noexcept {
  std::fputs(
      "routekit: threads ending shared_router registrations inside routings wait for each "
      "other's routings for ever; track those destinations to their owners "
      "(add_tracked_destination), or end them with routekit::no_wait\n",
      stderr);
  std::abort();
}

// A registration's end, once the change that removed it (on any thread)
// happens-before the call and retired the state it replaced below
// `bound`: returns once no routing on another thread that announced less
// than `bound` is under way. This thread's own routings are left out: the
// end has stopped them offering the destination (see
// shared_router::end_and_wait). Inside a routing, a wait that closes a
// cycle of such waits stops the program with one line: each thread in it
// waits for a routing that another one's wait keeps from ending. The cycle
// must be seen twice, a back-off apart, so that a wait just ending is not
// taken for one.
inline void wait_for_other_routings(std::uint64_t bound) {
  slot* const own = in_routing() ? mine : nullptr;
  heavy_fence();
  int rounds = 0;
  for (slot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s == own) continue;
    bool noted = false;
    int seen_in_cycle = 0;
    for (std::uint64_t value = announced(*s); value != 0 && value < bound; value = announced(*s)) {
      if (own != nullptr) {
        if (!noted) {
          own->waits_below.store(bound, std::memory_order_seq_cst);
          own->waits_on.store(s, std::memory_order_seq_cst);
          noted = true;
        }
        seen_in_cycle = waits_for(s, own) ? seen_in_cycle + 1 : 0;
        if (seen_in_cycle == 2) stop_waiting_in_cycle();
      }
      back_off(rounds);
    }
    if (noted) own->waits_on.store(nullptr, std::memory_order_seq_cst);
  }
}

}  // namespace routekit::detail::epochs

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_EPOCHS_HPP
