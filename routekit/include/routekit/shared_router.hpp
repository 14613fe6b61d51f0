// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_SHARED_ROUTER_HPP
#define ROUTEKIT_SHARED_ROUTER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <routekit/concepts.hpp>
#include <routekit/connection.hpp>
#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/anchor.hpp>
#include <routekit/detail/clone.hpp>
#include <routekit/detail/epochs.hpp>
#include <routekit/detail/front_end.hpp>
#include <routekit/detail/shared_state.hpp>
#include <routekit/detail/shared_threads.hpp>
#include <routekit/order.hpp>
#include <routekit/shared_router_editor.hpp>
#include <routekit/shared_router_view.hpp>

namespace routekit {

namespace detail {
#ifndef NDEBUG
// The shared routers this thread is routing through, innermost first, as
// frames on the routings' stacks: kept in builds without NDEBUG only, so
// that destroying or move-assigning a router inside its own routing is
// caught there and costs the routings nothing elsewhere.
struct shared_routing_frame {
  const void* router;
  const shared_routing_frame* outer;
};
inline thread_local const shared_routing_frame* shared_routings = nullptr;

inline bool routing_through(const void* router) noexcept {
  for (const shared_routing_frame* f = shared_routings; f != nullptr; f = f->outer) {
    if (f->router == router) return true;
  }
  return false;
}
#endif
}  // namespace detail

/// Prepares the process for shared routers' routings, once; later calls do
/// nothing. On Linux that is one system call, which registers the process
/// for `membarrier`'s private expedited command: about 3 µs while the
/// process has one thread, but once other threads run it waits for a
/// grace period, tens of milliseconds (see BENCHMARKS.md). The first
/// `shared_router` built calls it, so no routing ever does; a program that
/// starts its threads before building its first shared router may call it
/// earlier still, at start-up. Returns whether `membarrier` is in use (if
/// not, routings and changes use full fences, chosen here).
inline bool prepare_shared_routing() noexcept { return detail::epochs::membarrier_registered(); }

/// A router that any number of threads may route through and change at
/// once, with no lock of the caller's and none on the routing path.
///
/// It keeps its destinations in the order `router<T, Order>` does, and its
/// changing operations place, move and remove them by the same algorithms
/// with the same results. Each change copies the current state (the array
/// of destinations with their priorities, and the default), edits the copy
/// and publishes it; routings read whichever state is current when they
/// begin, and a state replaced is freed once no routing can reach it any
/// more.
///
/// **A routing sees one state.** The record is offered in the trying order
/// of one state of the router, up to the first destination that accepts.
/// That state is the one left by the last change that happens-before the
/// routing began, or a later one. Destinations removed after the routing
/// began are left out: always if they were removed on the routing's own
/// thread, possibly if they were removed on other threads. The default, if
/// it is offered the record, is that state's default.
///
/// **Removal.** After `remove_destination(c)` or `clear()` returns, no
/// routing that begins afterwards offers `c` anything; a routing already
/// under way on another thread may still offer `c` the record it carries.
/// After `remove_destination(c)` followed by `wait_for_routings()`, `c` is
/// never offered anything again. The same holds for the default. A routing
/// begins when it announces itself, inside `distribute` or `route`: a flag
/// a thread sets just before it calls `route` does not make a wait that
/// another thread begins meanwhile cover that routing. So, to destroy what
/// a destination refers to (an object it points at), remove the
/// destination, then call `wait_for_routings()`, then destroy; or end its
/// registration with a `scoped_registration` or
/// `connection::disconnect_and_wait()`, which wait themselves, from any
/// thread, inside a routing too. The wait is not needed only when no other
/// thread routes through the router: a removal made inside the
/// destination's own call does not stop a routing on another thread that
/// loaded an older state from offering it a record afterwards.
///
/// **Removal by pointer.** Operations that take a clone pointer
/// (`remove_destination`, `block`, `set_priority`, ...) name whatever
/// destination is at that address when they run. Once a clone has gone, a
/// later destination may be given the same address, and a stale pointer
/// then names that one: removing by it removes the newer destination. A
/// `connection` (or a `scoped_registration`, or a `scoped_block`) names one
/// registration and never a later one at the same address: keep one of
/// those where the destination may be removed by other means.
///
/// **Registrations for life**, as with `router`: `add_tracked_destination`
/// ties a destination to an owner that may die on any thread;
/// `connection_for(clone)` names a registration, and any thread may test
/// and end it; `scoped_registration<shared_router<T, Order>>` ends one when
/// it goes, on any thread; `block` and `unblock` mute a destination without
/// removing it, at no cost to routings. What the paragraph above says of
/// `remove_destination` holds for every way a registration ends or is
/// muted (`clear`, `disconnect()`, a scoped registration's end, a tracked
/// owner's death, `block`): a routing under way on another thread may
/// still offer the destination the record it carries, until
/// `wait_for_routings()` returns. So, to destroy a destination's own object
/// safely, end the registration, wait, then destroy; or track the object,
/// and let its death end the registration (each call keeps it alive). A
/// `scoped_registration` does the first by itself: its end waits (see
/// there). A tracked destination whose owner has died is removed by the
/// next change after a routing met it, or by `remove_expired()`.
///
/// **Changes from inside a destination** follow `router`'s rules for the
/// routing on the changing thread: a destination removed there is not
/// offered the rest of that record; destinations added there count from
/// the next record; a default replaced there is not offered that record.
/// Each such change touches only the states that the routings on its own
/// thread walk, so a routing that makes many changes pays for each about
/// what a change costs outside a routing.
///
/// **Lifetime.** A clone is deleted only when no routing on any thread can
/// still reach it, however the changes are made: from outside, or from
/// inside routings on this thread or others (a routing in the middle of a
/// destination's call, on any thread, keeps it). Changes do not check that
/// every time: the check costs a `membarrier` call, which interrupts every
/// CPU running a thread of the process. A change checks once the states
/// replaced since the last check, with those that routings held back at
/// it, number 64, or hold together more than 8n + 512 destinations, n being
/// the size it leaves (4n + 4,096 from n = 896 up, where that is fewer);
/// while a routing still holds the oldest of them, it only looks at the
/// threads' slots, with no fence, and checks at a later change.
/// `wait_for_routings()` and the destructor check too.
/// Whichever finds a clone unreachable deletes it: on its own thread,
/// after releasing the writers' lock, and never on a routing's path. So a
/// removed clone waits for a check (at most 64 changes, fewer in a large
/// router), and `wait_for_routings()` deletes it at once; and a destination
/// may read its own members after removing itself. Clones given to `add_destination` and
/// `set_default_destination` are built before the lock is taken (in a
/// batch, see `modify`, they are built under it).
///
/// **Ownership.** The router owns each destination once, with no handle
/// and no count: no share of a destination ever leaves it. A `state_view`
/// (from `snapshot()`) shows each destination and its priority, as a plain
/// `entry` that shares nothing.
///
/// **Memory.** Besides the current state, the router keeps each state it
/// replaced until no routing that began before the replacement is still
/// under way, no `state_view` holds it, and a check has found so; and a
/// view keeps the destinations removed after it was taken, which it may
/// show, until it is released. Routings are told apart by thread, not by
/// router: a routing of any shared router holds back the states that every
/// shared router retires while it lasts. So with no routing of any shared
/// router in progress and no view held, the router keeps fewer than 64
/// replaced states after its last change, holding together at most
/// 8n + 512 destinations and at most 4n + 4,096 (n, its size at that
/// change): the states that routings held back at one check count towards
/// the next, so once they end, the next change frees them; and, for the next
/// changes to reuse, the storage of at most 256 freed states, with room
/// for at most 4n + 4,096 destinations in all. A routing that lasts keeps
/// besides at most one old state per change made meanwhile.
///
/// **Failures.** Routing allocates nothing, except once per thread (its
/// slot, kept for later threads when it ends, whatever order its
/// thread-local objects are destroyed in and whether or not their
/// destructors route); if that fails, the routing throws `std::bad_alloc`
/// before offering anything. A change whose allocation fails leaves the
/// router as it was, with nothing leaked.
///
/// **`membarrier`.** On Linux, the first shared router built registers the
/// process for `membarrier`'s private expedited command
/// (`prepare_shared_routing()` may do it earlier, see there); no routing
/// ever does. The command is the heavy fence that a change's check, a
/// `wait_for_routings()` and a waiting end run. Where registration is
/// refused (an old kernel, a sandbox), routings and changes use full fences
/// instead, chosen once. If the command is refused after registration
/// succeeded (a sandbox installed later), the next of those that runs it
/// (a change's check comes at most 64 changes later) stops the program
/// with one line: routings already rely on it
/// and run without a fence, so nothing could be freed safely any more, and
/// a change that went on would either free what a routing reads or leak
/// for ever. `ROUTEKIT_NO_MEMBARRIER` leaves `membarrier` out (full fences
/// always); like every macro that changes routekit's code, it must be
/// alike in every translation unit of a program.
///
/// **`fork()`.** The child has only the forking thread: the routings that
/// the parent's other threads had under way never end there, so the child
/// forgets them (a handler registered with `pthread_atfork` with the
/// `membarrier` registration), and its waits and changes neither hang on
/// them nor keep what they held. The registration for `membarrier` is inherited. A change under
/// way on another thread at the fork leaves that router's lock taken in the
/// child, as with any lock: fork where no other thread changes a shared
/// router, or exec at once.
///
/// **Waiting.** `wait_for_routings()` and the ends that wait yield at
/// first, then sleep, longer each time up to a millisecond: a wait for a
/// routing that lasts a second uses under 1% of a core (0.6% measured, see
/// BENCHMARKS.md). Routings pay nothing for it.
///
/// **Cost.** A routing adds to `router`'s walk a handful of instructions
/// and one thread-local access: it announces itself with plain stores and
/// a compiler barrier, notes the state it walks, and reads it with an
/// acquire load; no lock, no read-modify-write, no count shared by all
/// threads, and on Linux with `membarrier` no fence. A change pays
/// instead: a copy of the array (O(n), with no count to touch), the lock,
/// an atomic increment of the epoch, and, from time to time, the check
/// above. It reuses the storage of freed states, so that in a steady state
/// it allocates only the clone it adds (and, for a removal, nothing).
/// Where `membarrier` is missing, every routing pays one full fence, chosen
/// once at run time.
///
/// **Forbidden:** moving or destroying the router while any thread uses
/// it (a connection or scoped registration used meanwhile counts as a use);
/// keeping a `state_view` past the router's life (every build stops
/// the program); and, inside `modify`'s callable, changing it
/// other than through the editor, and calling its `snapshot()` or
/// `wait_for_routings()`: its lock is held there, so each would wait for
/// itself, and each stops the program with one line instead, in every
/// build, also where batches of other routers nest inside that callable.
/// Routing through it there is allowed, and walks the state before the
/// batch. Destinations offered records from several threads must
/// themselves be safe for that. As with `router`, routings and changes
/// must go through one copy of routekit's code (the slots are process-wide variables,
/// which hidden visibility across shared libraries would split).
///
///     routekit::shared_router<job> jobs;
///     auto* fast = jobs.add_destination(fast_worker{}, 2);  // from any thread
///     jobs.route(next_job);                                  // from any thread
///     jobs.remove_destination(fast);
///     jobs.wait_for_routings();  // fast is offered nothing from here on
template <class T, destination_order Order = heap_order>
class shared_router {
  // Reaches a registration by block_for_scope.
  template <class Router>
  friend class scoped_block;

  using state = detail::shared_state<T>;
  using released_later = detail::released_later<T>;
  using retired_states = detail::retired_states<T>;
  // What the members take, and their refusals: detail/front_end.hpp.
  using front = detail::front_end<detail::front_name::shared_router>;

 public:
  /// The type of the records routed.
  using record_type = T;
  /// The order the destinations are kept and tried in.
  using order_type = Order;
  /// The handle type of `router<T, Order>`. A shared router holds its
  /// destinations itself, with no handle, so none is ever shared.
  using destination_handle = routekit::destination_handle<T>;

  /// The changing operations, for `modify`: see `shared_router_editor`.
  using editor = shared_router_editor<T, Order>;
  /// One state, as `snapshot` returns it: see `shared_router_view`.
  using state_view = shared_router_view<T>;

  /// An empty router: no destinations, no default. Allocates nothing. The
  /// first one built in the process prepares it for shared routing, as
  /// `routekit::prepare_shared_routing()` does, so that no routing ever
  /// pays for that.
  shared_router() noexcept { static_cast<void>(detail::epochs::membarrier_registered()); }
  /// Not copyable.
  shared_router(const shared_router&) = delete;
  /// Not copyable.
  shared_router& operator=(const shared_router&) = delete;

  /// Takes over `other`'s state as it is; `other` is left empty and
  /// usable. No thread may use either router meanwhile.
  shared_router(shared_router&& other) noexcept
      : current_(other.current_.exchange(empty_state(), std::memory_order_relaxed)),
        retired_(std::move(other.retired_)),
        serials_(other.serials_),
        token_(std::move(other.token_)) {
    name_as_owner();
  }

  /// Releases what this router held, as the destructor does, and takes over
  /// `other`'s state. No thread may use either router meanwhile.
  shared_router& operator=(shared_router&& other) noexcept {
    if (this != &other) {
      refuse_inside_own_routing("move-assigned");
      release_all();
      current_.store(other.current_.exchange(empty_state(), std::memory_order_relaxed),
                     std::memory_order_relaxed);
      retired_ = std::move(other.retired_);
      serials_ = other.serials_;
      token_ = std::move(other.token_);
      name_as_owner();
    }
    return *this;
  }

  /// Releases every state, deleting each clone no handle elsewhere holds.
  /// No thread may be routing through it. Unless `NDEBUG` is defined,
  /// destroying it (or move-assigning to it) inside one of its own
  /// routings on this thread is caught: the program stops with one line.
  ~shared_router() {
    refuse_inside_own_routing("destroyed");
    release_all();
  }

  /// Registers a copy of `destination_object` with `priority`, as
  /// `router::add_destination` does (the same types accepted, the same
  /// place in the order, the same clone returned), and publishes it.
  /// Strong guarantee: if anything throws, nothing is published and
  /// nothing leaks. A negative `priority` becomes one of the highest, as
  /// there; `-Wsign-conversion` reports it.
  template <class D>
  auto* add_destination(D&& destination_object, std::uint32_t priority) {
    if constexpr (front::takes_destination<T, D>()) {
      return publish_made(
          detail::make_clone<T>(std::forward<D>(destination_object)),
          [priority](editor& changes, auto* clone) { changes.adopt(clone, priority); });
    } else {
      return detail::no_clone<detail::clone_type<D, T>>();
    }
  }

  /// Installs a copy of `destination_object` as the default, as
  /// `router::set_default_destination` does, and publishes it; the previous
  /// default is released like a removed destination.
  template <class D>
  auto* set_default_destination(D&& destination_object) {
    if constexpr (front::takes_default<T, D>()) {
      return publish_made(detail::make_clone<T>(std::forward<D>(destination_object)),
                          [](editor& changes, auto* clone) { changes.install_default(clone); });
    } else {
      return detail::no_clone<detail::clone_type<D, T>>();
    }
  }

  /// Removes the destination whose clone is `clone`, as
  /// `router::remove_destination` does, and returns `true`; returns
  /// `false`, and publishes nothing, when the router does not hold it.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool remove_destination(const destination<T>* clone) {
    bool removed = false;
    modify([&](editor& changes) { removed = changes.remove_destination(clone); });
    return removed;
  }

  /// Releases the default, if one is installed, and says whether there was
  /// one.
  bool remove_default_destination() {
    bool removed = false;
    modify([&](editor& changes) { removed = changes.remove_default_destination(); });
    return removed;
  }

  /// Registers a copy of `destination_object` tied to `owner`, as
  /// `router::add_tracked_destination` does, and publishes it; returns the
  /// clone, a `tracked_destination` holding the copy.
  ///
  /// While the owner lives, the destination is offered records like any
  /// other, and the owner is kept alive for each whole call (one atomic
  /// read-modify-write per offer, paid by tracked destinations alone), on
  /// whichever thread routes. Once the owner has died, the destination is
  /// offered nothing more by routings that begin afterwards: the first one
  /// to meet it passes it over and marks it (lock-free, allocating
  /// nothing), and the router's next change removes it, as
  /// `remove_destination` would: in a batch, its first change, before
  /// anything else it does (a batch that changes nothing leaves it for the
  /// next). Until then it counts as registered, and removing or
  /// disconnecting it answers `true`, once, as on a `router`. A routing
  /// that had locked the owner before it died keeps it alive until that
  /// call returns. The clone is built under the writers' lock, as in a
  /// batch.
  ///
  ///     auto window = std::make_shared<main_window>();
  ///     bus.add_tracked_destination(window, [w = window.get()](const key& k) {
  ///       return w->on_key(k);
  ///     }, 1);
  ///     window.reset();  // on any thread: routings pass it over from here on
  template <class Owner, class D>
  auto* add_tracked_destination(const std::shared_ptr<Owner>& owner, D&& destination_object,
                                std::uint32_t priority) {
    if constexpr (front::takes_tracked<T, D>()) {
      detail::tracked_clone<T, D>* clone = nullptr;
      modify([&](editor& changes) {
        clone =
            changes.add_tracked_destination(owner, std::forward<D>(destination_object), priority);
      });
      return clone;
    } else {
      return detail::no_clone<detail::tracked_clone<T, D>>();
    }
  }

  /// Binds the member function `f` to `object` and adds it at `priority`,
  /// as `router::add_destination(f, object, priority)` does: the same
  /// members taken, the object's lifetime the caller's, a null object
  /// stopping the program with one line.
  template <class M, class C>
  requires bindable_member<M>
  auto* add_destination(M f, C* object, std::uint32_t priority) {
    return add_destination(detail::bind_member(f, object), priority);
  }

  /// Binds `f` to the object `owner` holds, tracked to it, as
  /// `router::add_destination(f, owner, priority)` does.
  template <class M, class D>
  requires bindable_member<M>
  auto* add_destination(M f, const std::shared_ptr<D>& owner, std::uint32_t priority) {
    return add_tracked_destination(owner, detail::bind_member(f, owner.get()), priority);
  }

  /// As `router::add_destination<F>(object, priority)`: the member named
  /// as a template argument, at a lambda's cost.
  template <auto F, class C>
  requires bindable_member<decltype(F)>
  auto* add_destination(C* object, std::uint32_t priority) {
    return add_destination(detail::bind_member<F>(object), priority);
  }

  /// Stops offering records to the destination whose clone is `clone`,
  /// which stays registered, as `router::block` does, and publishes that;
  /// `false` when the router's destinations do not hold it or it is
  /// blocked already. Routings that begin after it returns do not offer it
  /// anything; one under way on another thread may still offer it the
  /// record it carries, until `wait_for_routings()` returns; inside a
  /// routing on this thread, it is not offered the rest of the record. A
  /// blocked destination costs routings nothing.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool block(const destination<T>* clone) {
    bool done = false;
    modify([&](editor& changes) { done = changes.block(clone); });
    return done;
  }

  /// Offers records again to the blocked destination whose clone is
  /// `clone`, placed as `router::unblock` places it, from the routings that
  /// begin after it returns; `false` when it is not blocked.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool unblock(const destination<T>* clone) {
    bool done = false;
    modify([&](editor& changes) { done = changes.unblock(clone); });
    return done;
  }

  /// Whether `clone` is a blocked destination of this router. O(b) in the
  /// blocked destinations; takes the writers' lock briefly.
  bool blocked(const destination<T>* clone) const {
    refuse_inside_modify();
    const std::lock_guard<std::mutex> lock(writers_);
    return state::find(current_.load(std::memory_order_relaxed)->blocked, clone) != state::npos;
  }

  /// Removes every tracked destination (see `add_tracked_destination`)
  /// whose owner has died, blocked ones too, whether or not a routing has
  /// met it yet, publishes that, and returns how many it removed; in a
  /// batch, `editor::remove_expired` does the same.
  ///
  /// Without it, a dead one goes this way: the first routing to meet it
  /// passes it over and marks it, and the router's next change removes it.
  /// This removes, in this order, those that routings marked (as every
  /// change does first), then the others in storage order, then the
  /// blocked ones: the order `router::remove_expired` removes them in,
  /// each by the same algorithm as `remove_destination`, so the same
  /// trying order results. Their clones are deleted as removed ones are:
  /// once no routing or view can reach them. The owners may die on any
  /// thread meanwhile: one that dies after this looked is left for a
  /// routing to find, or for the next call. What the routings under way
  /// on other threads may still do with them is as after `remove_destination`
  /// (see the class description), though an expired tracked destination
  /// declines everything, calling nothing.
  ///
  /// Cost: a change, as `remove_destination`'s, plus a look at every
  /// registration (a flag in each entry, no RTTI) and a list of those to
  /// remove; a change whose allocation fails publishes nothing.
  std::size_t remove_expired() {
    std::size_t removed = 0;
    modify([&](editor& changes) { removed = changes.remove_expired(); });
    return removed;
  }

  /// How many destinations the router holds, the default not counted, as
  /// `router::size` counts them: a blocked destination is not counted (it
  /// is out of the trying order); a tracked one whose owner has died is,
  /// until a change removes it.
  ///
  /// While other threads change the router, it is the size of a state the
  /// router had at some moment during the call: the state current when the
  /// call loads it, which a change may replace before the call returns. It
  /// reads that state as a routing does, announced and loaded with an
  /// acquire, so that no change frees it meanwhile (an acquire load alone
  /// would not do: the state could be freed while it is read). That costs
  /// a few stores to this thread's slot and one load, with no
  /// read-modify-write (where `membarrier` is missing, the fence every
  /// routing pays too), and never waits, where the writers' lock would
  /// wait for every change and batch in progress. So it may be called
  /// inside `modify`'s callable too, where it answers for the state before
  /// the batch, as routings there see it (the batch's own size is
  /// `editor::size`). A thread's first call makes its slot, as a thread's
  /// first routing does, which may throw `std::bad_alloc`.
  std::size_t size() const {
    const detail::epochs::reading announced(current_);
    return static_cast<const state*>(announced.walked())->entries.size();
  }

  /// Whether the router holds no destination, the default not counted: as
  /// `size() == 0`, with the same meaning while other threads change it.
  bool empty() const { return size() == 0; }

  /// A connection to the registration of `clone` (blocked or not), or an
  /// empty one when the router does not hold `clone`: a
  /// `routekit::connection`, the type `router` gives.
  ///
  /// A connection to a shared router may be copied, tested and used from
  /// any thread, at the same time as routings and changes on others:
  /// `connected()` takes the writers' lock briefly, `disconnect()` removes
  /// the registration as `remove_destination` would, and does nothing once
  /// it is gone. It never names a later registration, also at the same
  /// address. It may outlive the router (then it does nothing); but using
  /// it while another thread destroys or moves the router counts as using
  /// the router, which is forbidden then, and so is using it inside
  /// `modify`'s callable of the same router (the program stops with one
  /// line). Takes the writers' lock briefly.
  connection connection_for(const destination<T>* clone) const {
    refuse_inside_modify();
    const std::lock_guard<std::mutex> lock(writers_);
    const auto* const held = clone != nullptr
                                 ? current_.load(std::memory_order_relaxed)->registration(clone, 0)
                                 : nullptr;
    if (held == nullptr) return {};
    return detail::make_connection(token_, clone, held->serial);
  }

  /// Gives the destination whose clone is `clone` a new priority, as
  /// `router::set_priority` does; `false` when the router does not hold
  /// it. Setting the priority it has publishes nothing.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool set_priority(const destination<T>* clone, std::uint32_t priority) {
    bool found = false;
    modify([&](editor& changes) { found = changes.set_priority(clone, priority); });
    return found;
  }

  /// Removes every destination and the default.
  void clear() {
    modify([](editor& changes) { changes.clear(); });
  }

  /// Makes many changes with one publication: calls `change(editor&)`
  /// under the writers' lock, then publishes what the editor made, once.
  /// The editor works on one copy of the state, so registering 1,000
  /// destinations copies the array once.
  ///
  /// If `change` (or an allocation) throws, nothing is published and the
  /// exception reaches the caller; the clones built meanwhile are deleted,
  /// after the lock is released.
  /// Inside `change`, changing this router other than through the editor,
  /// and calling its `snapshot()` or `wait_for_routings()`, would wait for
  /// the lock this call holds: each stops the program with one line, in
  /// every build. Anything that waits for another thread that changes this
  /// router deadlocks, which no check sees. Routing through this router
  /// there is allowed, and walks the state before the batch. The editor builds clones under the
  /// lock, and the objects the callable passes it, temporaries included, are destroyed there too.
  ///
  ///     jobs.modify([&](auto& batch) {
  ///       for (int i = 0; i != 1000; ++i) batch.add_destination(worker{i}, 1);
  ///     });
  template <class F>
  void modify(F&& change) {
    refuse_inside_modify();
    released_later released;  // after the lock, so destructors run outside it
    const std::lock_guard<std::mutex> lock(writers_);
    if (!token_) make_token();
    editor changes(current_, retired_, released, serials_, token_);
    reaping reaped(*token_);
    changes.reap_first(reaped.links());
    {
      const modifying marked(this);
      std::invoke(std::forward<F>(change), changes);
    }
    changes.publish();
    // A batch that made no change leaves them for the next, as a router
    // does when nothing changes it.
    if (!changes.reap_pending()) reaped.done();
    const std::size_t size = current_.load(std::memory_order_relaxed)->entries.size();
    if (retired_.scan_due(size)) {
      const detail::routings_here<T> here(this_thread_owner());
      if (retired_.scan_may_free(detail::epochs::oldest_routing(here.slot()))) {
        detail::epochs::heavy_fence();
        retired_.reclaim(detail::epochs::oldest_routing(here.slot()), size, here, released);
        drop_links_of_unregistered();
      }
    }
  }

  /// Returns once every routing of this router that began before the call,
  /// on any thread, has ended, and deletes what no routing can reach any
  /// more. It waits for the routings of every other shared router too:
  /// they share one record of who is routing.
  ///
  /// Called inside a routing of any shared router on this thread, it would
  /// wait for itself: the program stops with one line on standard error.
  /// So two threads can never each wait from inside a routing that the
  /// other waits for (which would deadlock); but a thread that waits while
  /// holding something a destination under way needs (a lock of yours, say)
  /// still deadlocks with it.
  void wait_for_routings() {
    refuse_inside_modify();
    const std::uint64_t bound = detail::epochs::wait_for_routings();
    released_later released;
    const std::lock_guard<std::mutex> lock(writers_);
    retired_.reclaim(bound, current_.load(std::memory_order_relaxed)->entries.size(),
                     detail::routings_here<T>(nullptr), released);
    drop_links_of_unregistered();
  }

  /// A view of the current state, which stays alive (and unchanged) while
  /// the view is held; later changes publish new states beside it. It
  /// holds a count of its own, so a view kept long holds back its own state
  /// and the destinations removed after it was taken (which it may show),
  /// and lets the other states go. Takes the writers' lock briefly.
  state_view snapshot() const {
    refuse_inside_modify();
    const std::lock_guard<std::mutex> lock(writers_);
    state* const held = current_.load(std::memory_order_relaxed);
    held->snapshots.fetch_add(1, std::memory_order_relaxed);
    return state_view(held);
  }

  /// Routes the record at `position`, as `router::distribute` does, through
  /// the current state (see the class description); the same positions are
  /// accepted and the same refused at compile time.
  template <class Position>
  [[gnu::always_inline]] void distribute(Position position) const {
    if constexpr (front::takes_position<T, Position>()) {
      const T& record = *position;
      static_cast<void>(offer(record));
    }
  }

  /// Routes every record of `[first, last)`, in order, each a routing of
  /// its own.
  template <class Position>
  void distribute(Position first, Position last) const {
    for (; first != last; ++first) distribute(first);
  }

  /// Routes `record` as `distribute` does and says where it went, as
  /// `router::route` does: the taker, the default's clone, or null. The
  /// pointer may dangle as soon as any thread removes that destination
  /// and any change or wait follows (either may delete the clone): compare
  /// it, do not call through it, unless no other thread changes the router.
  template <class R>
  [[gnu::always_inline]] destination<T>* route(const R& record) const {
    if constexpr (front::takes_record<T, R>()) {
      return offer(record);
    } else {
      return nullptr;
    }
  }

 private:
  // Publishes `clone`, made before the writers' lock so that the lock is
  // held for less, through `place`; a change that fails deletes it after
  // the lock.
  template <class Clone, class Place>
  Clone* publish_made(Clone* clone, Place place) {
    std::unique_ptr<Clone> made(clone);
    modify([&](editor& changes) {
      changes.reap();
      changes.make_room_for_one();
      place(changes, made.release());
    });
    return clone;
  }

  // Marks `modify`'s callable as running on this thread, for this router.
  struct modifying {
    explicit modifying(const shared_router* r) noexcept : frame{r, detail::modified_routers} {
      detail::modified_routers = &frame;
    }
    ~modifying() { detail::modified_routers = frame.outer; }
    modifying(const modifying&) = delete;
    modifying& operator=(const modifying&) = delete;
    detail::modify_frame frame;
  };

  // Stops the program where this router goes away under one of its own
  // routings on this thread, which would then walk freed memory; builds
  // with NDEBUG keep no record of the routings, and check nothing.
  void refuse_inside_own_routing([[maybe_unused]] const char* how) const noexcept {
#ifndef NDEBUG
    if (detail::routing_through(this)) {
      std::fputs("routekit: a shared_router is being ", stderr);
      std::fputs(how, stderr);
      std::fputs(" inside one of its own routings\n", stderr);
      std::abort();
    }
#endif
  }

#ifndef NDEBUG
  // Notes a routing through this router on this thread, while alive.
  struct noted_routing {
    explicit noted_routing(const shared_router* r) noexcept : frame{r, detail::shared_routings} {
      detail::shared_routings = &frame;
    }
    ~noted_routing() { detail::shared_routings = frame.outer; }
    noted_routing(const noted_routing&) = delete;
    noted_routing& operator=(const noted_routing&) = delete;
    detail::shared_routing_frame frame;
  };
#endif

  // Stops the program, in every build, where waiting for the writers' lock
  // would wait for this thread itself.
  void refuse_inside_modify() const noexcept {
    if (detail::modified_routers != nullptr && detail::modifying(this)) [[unlikely]] {
      std::fputs("routekit: a shared_router changed, viewed or waited for inside its own modify\n",
                 stderr);
      std::abort();
    }
  }

  // What this router's states name as their owner, for a scan inside a
  // routing on this thread (see detail::routings_here); null outside one.
  const void* this_thread_owner() const noexcept {
    return detail::epochs::in_routing() ? &current_ : nullptr;
  }

  // The state of a router that holds nothing: never retired, never freed.
  static state* empty_state() noexcept { return &detail::empty_shared_state<T>; }

  // Offers `record` around the current state. Always inlined, as
  // router::offer is.
  [[gnu::always_inline]] destination<T>* offer(const T& record) const {
#ifndef NDEBUG
    const noted_routing noted(this);
#endif
    // Loads the state with an acquire, which pairs with the release in
    // editor::publish, so that it is read complete.
    const detail::epochs::reading announced(current_);
    const auto* const current = static_cast<const state*>(announced.walked());
    const std::atomic<destination<T>*>* const last = current->walk_end;
    for (const std::atomic<destination<T>*>* entry = current->walk; entry != last; ++entry) {
      // Relaxed: an entry changes only to removed_destination, which is
      // always there (editor::publish).
      destination<T>* const taker = entry->load(std::memory_order_relaxed);
      if (taker->distribute(record)) return taker;
    }
    destination<T>* const fallback = current->fallback.load(std::memory_order_relaxed);
    if (fallback != nullptr) fallback->distribute(record);
    return fallback;
  }

  // The tracked destinations that routings found dead, taken for the
  // change being made, whose first operation removes those still
  // registered. If the change fails, they go back, for the next one.
  class reaping {
   public:
    explicit reaping(detail::anchor& token) noexcept : token_(token), dead_(token.take_dead()) {}
    reaping(const reaping&) = delete;
    reaping& operator=(const reaping&) = delete;
    ~reaping() {
      if (dead_ != nullptr) token_.put_back(dead_);
    }
    detail::dead_link* links() const noexcept { return dead_; }
    void done() noexcept { dead_ = nullptr; }

   private:
    detail::anchor& token_;
    detail::dead_link* dead_;
  };

  // Makes the token that connections and tracked destinations name this
  // router by; under the lock, once.
  void make_token() {
    auto made = std::make_shared<detail::anchor>();
    made->shared = true;
    made->router = this;
    made->remove = [](void* owner, const void* clone, std::uint64_t serial) {
      bool removed = false;
      static_cast<shared_router*>(owner)->modify([&](editor& changes) {
        removed = changes.remove_registration(static_cast<const destination<T>*>(clone), serial);
      });
      return removed;
    };
    made->end = [](void* owner, const void* clone, std::uint64_t serial) {
      return static_cast<shared_router*>(owner)->end_and_wait(
          static_cast<const destination<T>*>(clone), serial);
    };
    made->holds = [](const void* owner, const void* clone, std::uint64_t serial) noexcept {
      const auto* const self = static_cast<const shared_router*>(owner);
      self->refuse_inside_modify();
      const std::lock_guard<std::mutex> lock(self->writers_);
      return self->current_.load(std::memory_order_relaxed)->registration(clone, serial) != nullptr;
    };
    made->unblock = [](void* owner, const void* clone, std::uint64_t serial) {
      return static_cast<shared_router*>(owner)->unblock_registration(
          static_cast<const destination<T>*>(clone), serial);
    };
    token_ = std::move(made);
  }

  // A registration's end that waits (connection::disconnect_and_wait): it
  // removes the registration if it is still held, and stops every routing
  // on this thread that walks a state holding it from offering it more,
  // also where another thread removed it (a routing here may have loaded
  // its state before). Then it waits for the routings on other threads
  // that may still offer it: a routing that announces the epoch read here
  // or a later one loads a state published after the removal, which this
  // lock orders before the read (see epochs.hpp). Neither the lock nor
  // this router is touched once modify returns: a destination deleted
  // there may have destroyed the router.
  bool end_and_wait(const destination<T>* clone, std::uint64_t serial) {
    bool removed = false;
    modify([&](editor& changes) {
      removed = changes.remove_registration(clone, serial);
      changes.stop_registration_here(clone, serial);
    });
    detail::epochs::wait_for_other_routings(detail::epochs::epoch.load(std::memory_order_acquire));
    return removed;
  }

  // After a scan, under the lock: lets go of the marks that routings left
  // on destinations no longer registered, which this change or a later one
  // may delete (a tracked destination's destructor does not look for its
  // mark, see detail::anchor). The others wait for the next change, in the
  // order they were found: that change removes them in that order, as
  // `router` does, and the order of removals decides the trying order.
  void drop_links_of_unregistered() noexcept {
    if (!token_) return;
    detail::dead_link* kept = nullptr;
    detail::dead_link** kept_end = &kept;
    for (detail::dead_link* link = token_->take_dead(); link != nullptr;) {
      detail::dead_link* const next = link->next;
      if (current_.load(std::memory_order_relaxed)->registration(link->clone, 0) != nullptr) {
        *kept_end = link;
        kept_end = &link->next;
      }
      link = next;
    }
    *kept_end = nullptr;
    if (kept != nullptr) token_->put_back(kept);
  }

  // scoped_block's way in: blocks `clone` as `block` does, in one change,
  // and names the registration it blocked by the token and its serial; a
  // serial of 0 when nothing was blocked (`clone` not held, or blocked
  // already). The token is made by that change, if need be.
  std::pair<std::shared_ptr<detail::anchor>, std::uint64_t> block_for_scope(
      const destination<T>* clone) {
    // The token is taken under the lock: a destination deleted after it
    // may have destroyed the router.
    std::shared_ptr<detail::anchor> token;
    std::uint64_t serial = 0;
    modify([&](editor& changes) {
      changes.reap();
      const std::size_t at = changes.position(clone);
      if (at == state::npos) return;
      serial = changes.seen().entries[at].serial;
      changes.block(clone);
      token = token_;
    });
    if (serial == 0) return {};
    return {std::move(token), serial};
  }

  // The token's `unblock`: unblocks the registration of `clone` whose
  // serial is `serial`, if it is blocked; a later one at the same address
  // is left alone.
  bool unblock_registration(const destination<T>* clone, std::uint64_t serial) {
    bool done = false;
    modify([&](editor& changes) {
      changes.reap();
      const std::size_t parked = changes.blocked_position(clone);
      if (parked == state::npos || changes.seen().blocked[parked].serial != serial) return;
      done = changes.unblock(clone);
    });
    return done;
  }

  // Names this router as the owner of every state it keeps, after a move:
  // changes inside a routing tell their own router's states by it.
  void name_as_owner() noexcept {
    state* const current = current_.load(std::memory_order_relaxed);
    if (current != empty_state()) current->owner = &current_;
    retired_.set_owner(&current_);
    if (token_) token_->router = this;
  }

  // The destructor's work: no thread uses the router, so everything goes.
  // Connections and tracked destinations find no router from here on.
  void release_all() noexcept {
    if (token_) {
      token_->dead.store(nullptr, std::memory_order_relaxed);
      std::exchange(token_, nullptr)->router = nullptr;
    }
    state* const current = current_.exchange(empty_state(), std::memory_order_relaxed);
    // Checked in every build: a view counts in its state, so this costs a
    // load per state here and nothing elsewhere.
    bool viewed = current != empty_state() && current->snapshots.load() != 0;
    retired_.for_each([&viewed](const state& s) { viewed |= s.snapshots.load() != 0; });
    if (viewed) [[unlikely]] {
      std::fputs("routekit: a shared_router is released while a state_view of it is held\n",
                 stderr);
      std::abort();
    }
    if (current != empty_state()) {
      current->delete_registered();
      delete current;
    }
    retired_.release_all();
  }

  // The state routings begin with; written under the lock.
  std::atomic<state*> current_{empty_state()};
  // Replaced states not freed yet, and storage kept; under the lock.
  retired_states retired_;
  // The last serial given to a registration; under the lock.
  std::uint64_t serials_ = 0;
  // What connections and tracked destinations name the router by; made by
  // the first change.
  std::shared_ptr<detail::anchor> token_;
  // Serialises the changes.
  mutable std::mutex writers_;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_SHARED_ROUTER_HPP
