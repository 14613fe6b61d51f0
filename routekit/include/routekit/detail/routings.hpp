// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_ROUTINGS_HPP
#define ROUTEKIT_DETAIL_ROUTINGS_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/declining_destination.hpp>

// How a router stays safe to change while it routes.
//
// A frame. Every routing puts a frame on its own stack for as long as it
// lasts: the frame of the routing it runs inside (if any), the router it
// routes through, and two flags. The frames form a chain per thread, one
// chain for all routers of one type, innermost first, so that a change can
// tell whether its router is routing on this thread, and tell those
// routings what it did. Routing costs exactly this: three words written,
// and one test of the list of kept things at the end.
//
// When an array retires. A routing walks an array of handles from first to
// last and reads nothing else of the router until it reaches the default.
// A change made while some routing on this thread walks the live array
// would move handles under it, so the change is made to a copy, the copy
// becomes the live array, and the old one retires: it is kept, untouched
// except as below, until the outermost routing of that router on this
// thread ends, and the routings are flagged as walking a retired array.
// Later changes in the same routing edit the new live array in place, since
// nobody walks it. That copy is the only allocation a change made inside a
// routing adds (with the slots below), so it comes first, and a failure
// leaves the router and the routings as they were.
//
// Why removed entries point at the stand-in. A destination removed during a
// routing must not be offered the rest of the record, but the retired
// arrays still hold it. Every entry holding it, in every array kept of that
// router, is pointed at one static destination that declines everything;
// its own destination is set aside beside the array, to be restored before
// the entry is released. The walk stays a plain loop with no test per
// entry. A default taken out during a routing is kept the same way, and the
// routings are flagged, so that the record they carry is not offered to it
// nor to a new default.
//
// When kept things are released. When the outermost routing of a router on
// this thread ends, everything kept of that router is unlinked from the
// thread's list, and then released: defaults first, then each array's
// handles in storage order. A removed clone is therefore deleted when no
// routing of its router on this thread can still reach it, unless a user's
// handle still shares it.
//
// Why a destination's destructor never meets an inconsistent router. The
// changes hold a share of what they take out until the array, the default
// and the kept list are consistent again, and release kept things only
// after unlinking them; so when the last share goes and a destructor runs,
// whatever it reads (the router, or this bookkeeping) is in order.
//
// Nothing here assumes that the walked array is the router's own vector:
// the router hands over whatever array it retires.

namespace routekit::detail {

// The routings in progress of the routers of type `Owner`, whose records
// are `T`s, on each thread, and what those routings keep.
template <class T, class Owner>
class routings {
 public:
  using handle = destination_handle<T>;
  using array = std::vector<handle>;

 private:
  // A routing in progress. Kept to three words, since every record routed
  // writes them.
  struct frame {
    frame* outer;
    const Owner* owner;
    // Set by the changes: whether the array this routing walks has
    // retired, and whether the default has changed.
    unsigned flags;
  };
  static constexpr unsigned walks_retired = 1;
  static constexpr unsigned default_replaced = 2;

  // What the routings in progress keep of one router until the outermost
  // one ends: a retired array, or a default taken out, or both.
  struct retired {
    const Owner* owner = nullptr;
    retired* next = nullptr;
    array handles;
    // For each entry of `handles` pointed at removed_destination, its own
    // destination, to be restored before the handle is released.
    std::unique_ptr<destination<T>*[]> removed;
    handle* fallback = nullptr;
  };

  // This thread's routings in progress, innermost first, and what they
  // keep. One variable, so that code in a shared library, where reaching
  // thread-local storage takes a call, reaches both with one.
  struct thread_state {
    frame* innermost = nullptr;
    retired* kept = nullptr;
  };
#if defined(ROUTEKIT_TLS_INITIAL_EXEC)
  [[gnu::tls_model("initial-exec")]]
#endif
  static inline constinit thread_local thread_state this_thread{};

 public:
  // One routing of `owner`, for as long as the object lives.
  class scope {
   public:
    explicit scope(const Owner* owner) noexcept : frame_{thread().innermost, owner, 0} {
      thread().innermost = &frame_;
    }
    ~scope() {
      thread().innermost = frame_.outer;
      if (thread().kept != nullptr) [[unlikely]] {
        release_kept(frame_.owner);
      }
    }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

    // Whether the default installed when the routing began has been
    // replaced or removed since.
    bool default_changed() const noexcept { return (frame_.flags & default_replaced) != 0; }

   private:
#if defined(__PIC__) && !defined(__PIE__) && !defined(ROUTEKIT_TLS_INITIAL_EXEC)
    // In a shared library, reaching thread-local storage takes a call to
    // __tls_get_addr: find it once per routing. The empty asm hides where
    // the address came from, or the compiler would call again at the end
    // rather than keep it.
    thread_state& thread_ = *opaque(&this_thread);
    thread_state& thread() const noexcept { return thread_; }
    static thread_state* opaque(thread_state* state) noexcept {
      asm("" : "+r"(state));
      return state;
    }
#else
    // Elsewhere it takes one instruction, fewer than keeping its address.
    static thread_state& thread() noexcept { return this_thread; }
#endif
    frame frame_;
  };

  // What a change needs to know of the routings on this thread: whether its
  // router routes, and whether one of those routings walks the live array.
  struct found {
    bool in_progress = false;
    bool walks_live = false;
  };

  // Whether no routing at all is in progress on this thread: then a change
  // edits the live array and tells no one.
  static bool idle() noexcept { return this_thread.innermost == nullptr; }

  static found find(const Owner* owner, const array& live) noexcept {
    found result;
    for (const frame* r = this_thread.innermost; r != nullptr; r = r->outer) {
      if (r->owner != owner) continue;
      result.in_progress = true;
      // A routing walks the live array until a change retires it; one that
      // walks an empty array reads nothing from it.
      if ((r->flags & walks_retired) == 0 && !live.empty()) result.walks_live = true;
    }
    return result;
  }

  // Applies `edit` (which may grow the array by up to `extra` handles, and
  // throws nothing else) to `live`. When a routing walks `live`, the edit
  // goes to a copy, which becomes `live`, and the old array retires.
  template <class Edit>
  static void edit(const Owner* owner, const found& routings, array& live, std::size_t extra,
                   Edit edit) {
    if (routings.walks_live) [[unlikely]] {
      edit_copy(owner, live, extra, edit);
      return;
    }
    edit(live);
  }

 private:
  // edit's way when a routing walks `live`: kept out of line, so that the
  // compiler inlines the edit into the change on the common way.
  template <class Edit>
  [[gnu::noinline]] static void edit_copy(const Owner* owner, array& live, std::size_t extra,
                                          Edit& edit) {
    auto keeper = std::make_unique<retired>();
    keeper->removed = removed_slots(live.size());
    array next;
    next.reserve(live.size() + extra);
    next.assign(live.begin(), live.end());
    edit(next);
    keeper->handles.swap(live);
    live.swap(next);
    keep(owner, std::move(keeper));
    tell(owner, walks_retired);
  }

 public:
  // `clone` has been taken out of the live array: it is offered nothing
  // more by the routings in progress.
  static void took_out(const Owner* owner, const found& routings,
                       const destination<T>* clone) noexcept {
    if (routings.in_progress) stop_offering(owner, clone);
  }

  // What retiring a default needs, allocated before anything changes.
  class reservation {
    friend routings;
    std::unique_ptr<retired> keeper_;
  };

  // Called before a default (`had_default`) is replaced or removed.
  static reservation reserve_default(const found& routings, bool had_default) {
    reservation r;
    if (routings.in_progress && had_default) r.keeper_ = std::make_unique<retired>();
    return r;
  }

  // The default has been replaced or removed; `previous` (which may be
  // null) was it. Outside a routing it is released at once; inside one, it
  // is kept, and neither it nor its successor is offered the records
  // being routed.
  static void retire_default(const Owner* owner, const found& routings, reservation reserved,
                             handle* previous) noexcept {
    if (!routings.in_progress) {
      delete previous;
      return;
    }
    tell(owner, default_replaced);
    if (reserved.keeper_) {
      reserved.keeper_->fallback = previous;
      keep(owner, std::move(reserved.keeper_));
    }
  }

  // Empties `live` and the default inside a routing of `owner`: nothing is
  // offered anything more, and what the routings still walk is kept until
  // the outermost ends. Returns the rest, for the caller to release once the
  // router is consistent again. Up to two allocations, which leave
  // everything as it was if they fail.
  static array take_out_all(const Owner* owner, const found& routings, array& live,
                            handle*& fallback) {
    std::unique_ptr<retired> keeper;
    if (routings.walks_live || fallback != nullptr) keeper = std::make_unique<retired>();
    if (routings.walks_live) keeper->removed = removed_slots(live.size());
    array released;
    if (fallback != nullptr) {
      tell(owner, default_replaced);
      keeper->fallback = std::exchange(fallback, nullptr);
    }
    if (routings.walks_live) {
      keeper->handles.swap(live);
      tell(owner, walks_retired);
    } else {
      released.swap(live);
    }
    if (keeper) keep(owner, std::move(keeper));
    stop_offering(owner, nullptr);
    return released;
  }

 private:
  static std::unique_ptr<destination<T>* []> removed_slots(std::size_t size) {
    return std::make_unique<destination<T>*[]>(size);
  }

  // Hands `keeper` to the routings in progress until the outermost ends.
  static void keep(const Owner* owner, std::unique_ptr<retired> keeper) noexcept {
    keeper->owner = owner;
    keeper->next = this_thread.kept;
    this_thread.kept = keeper.release();
  }

  // Sets `flag` on the routings of `owner` on this thread.
  static void tell(const Owner* owner, unsigned flag) noexcept {
    for (frame* r = this_thread.innermost; r != nullptr; r = r->outer) {
      if (r->owner == owner) r->flags |= flag;
    }
  }

  // Points every entry holding `clone` (every entry, for null) in the arrays
  // kept of `owner` at removed_destination, so that they offer it nothing
  // more; the entry's own destination is set aside for release.
  static void stop_offering(const Owner* owner, const destination<T>* clone) noexcept {
    destination<T>* const stand_in = &removed_destination<T>;
    for (retired* k = this_thread.kept; k != nullptr; k = k->next) {
      if (k->owner != owner) continue;
      for (std::size_t i = 0; i < k->handles.size(); ++i) {
        handle& entry = k->handles[i];
        if (entry.dest == stand_in || (clone != nullptr && entry.dest != clone)) continue;
        k->removed[i] = entry.dest;
        entry.dest = stand_in;
      }
    }
  }

  // Once a routing of `owner` has ended: if it was the outermost one on this
  // thread, releases what the routings kept of `owner`.
  [[gnu::noinline]] static void release_kept(const Owner* owner) noexcept {
    for (const frame* r = this_thread.innermost; r != nullptr; r = r->outer) {
      if (r->owner == owner) return;
    }
    retired* mine = nullptr;
    for (retired** link = &this_thread.kept; *link != nullptr;) {
      retired* const k = *link;
      if (k->owner == owner) {
        *link = k->next;
        k->next = mine;
        mine = k;
      } else {
        link = &k->next;
      }
    }
    // Unlinked first, so that what the destructors do cannot reach them.
    while (mine != nullptr) {
      const std::unique_ptr<retired> k(mine);
      mine = k->next;
      delete k->fallback;
      for (std::size_t i = 0; i < k->handles.size(); ++i) {
        if (k->removed[i] != nullptr) k->handles[i].dest = k->removed[i];
        k->handles[i].destroy();
      }
    }
  }
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_ROUTINGS_HPP
