// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_ROUTER_HPP
#define ROUTEKIT_ROUTER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <routekit/concepts.hpp>
#include <routekit/connection.hpp>
#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/detail/clone.hpp>
#include <routekit/detail/front_end.hpp>
#include <routekit/detail/registry.hpp>
#include <routekit/detail/routings.hpp>
#include <routekit/order.hpp>
#include <routekit/tracked_destination.hpp>

namespace routekit {

/// Routes records of type `T` to prioritised destinations.
///
/// The router owns a copy (a clone on the free store) of every destination
/// registered with it, and keeps them in the `Order` it is given. Each
/// record is offered to the destinations in storage order, index 0 upward,
/// until one accepts it; if none does, it goes to the default destination,
/// if one is installed.
///
/// With `heap_order` (the default), the destinations are a binary max-heap
/// on priority: the storage order starts with a destination of the highest
/// priority but is not sorted beyond that: priorities added as 0, 1, 2 are
/// stored, and tried, as 2, 0, 1. Equal priorities keep their insertion
/// order among themselves unless a later, higher priority moves past them.
/// With `priority_order`, they are tried in strictly descending priority,
/// equal ones in the order in which they took that priority.
///
/// **Changes from inside a destination.** While the router offers a record
/// to a destination (or to its default), that destination, or anything it
/// calls on the same thread, may call every changing operation of this
/// router and may route further records through it. Each change takes effect
/// at once: `handles()`, `size()`, `find()` and the results of the operations
/// are what the same changes made outside any routing would give. The record
/// being routed is offered only to destinations that were registered when its
/// routing began, in that moment's order, skipping any removed since;
/// destinations added and priorities changed meanwhile count from the next
/// record. It goes to the default only if the default installed when its
/// routing began is still installed. A clone removed meanwhile is not
/// deleted while any of its calls runs: it goes when the outermost routing
/// of this router on this thread ends (unless a user's handle still shares
/// it), so a destination may read its own members after removing itself.
/// While a routing is under way, a clone's `*count` may include shares that
/// the routing holds. A change made inside a routing may allocate (a copy of
/// the array the routing walks); if that fails, `std::bad_alloc` reaches the
/// caller and the router and the routing are as they were.
///
/// Still forbidden: destroying or moving a router while it routes (as with
/// the standard containers; every build catches a router move-assigned
/// inside its own routing on the same thread, and builds without `NDEBUG`
/// one destroyed there), and a destination's destructor
/// changing the router that is releasing it. Destructors of destinations
/// run only when the router is consistent again.
///
/// **Registrations for life.** `connection_for(clone)` names a registration
/// in a way no later destination can take over (`routekit::connection`);
/// `add_tracked_destination` ties a destination to an owner's life;
/// `block` and `unblock` mute a destination without removing it. A
/// registration (a connection, a `scoped_registration`) may outlive its
/// router, and follows it when it moves.
///
/// **Threads.** Any number of threads may route through one router at once
/// (`distribute` is `const`), as long as none changes it meanwhile; changing
/// it while others route needs the caller's own lock, shared for routing and
/// exclusive for changes. Changes from inside a destination are for a router
/// that one thread uses at a time, or whose users serialise access: under
/// such a lock, a destination cannot take the exclusive lock while its own
/// routing holds a shared one. The routings in progress are tracked per
/// thread, in one chain per router type: routings and changes must go
/// through one copy of routekit's code, which hidden visibility across
/// shared libraries would split. The shared counts are plain integers, so
/// copying and releasing handles belongs to one thread at a time too.
///
/// **Shared libraries.** In a shared library's position-independent code,
/// reaching that thread-local chain takes a call, which routing makes once
/// per record. Defining `ROUTEKIT_TLS_INITIAL_EXEC` (alike in every
/// translation unit of the program) reaches it directly instead, with the
/// initial-exec model; but a library built so loads with `dlopen` only while
/// the process's small reserve of static thread-local storage lasts, and
/// fails to load once it runs out. Leave it undefined in a library that may
/// be loaded with `dlopen`.
///
/// A router is movable but not copyable.
///
/// Example:
///
///     struct printer : routekit::destination<int> {
///       bool distribute(const int& n) override { std::cout << n << '\n'; return true; }
///     };
///     routekit::router<int> r;
///     r.add_destination(printer{}, 1);
///     std::vector<int> records{1, 2, 3};
///     for (auto it = records.begin(); it != records.end(); ++it) r.distribute(it);
template <class T, destination_order Order = heap_order>
class router {
  // Reaches a registration by block_for_scope.
  template <class Router>
  friend class scoped_block;

 public:
  /// The type of the records routed.
  using record_type = T;
  /// The order the destinations are kept and tried in.
  using order_type = Order;

  /// A shared, owning reference to one destination, with its priority: see
  /// `routekit::destination_handle`. One type for both orders.
  using destination_handle = routekit::destination_handle<T>;

  /// An empty router: no destinations, no default. Allocates nothing.
  router() = default;
  /// Routers own their destinations alone and are never copied.
  router(const router&) = delete;
  /// Routers own their destinations alone and are never copied.
  router& operator=(const router&) = delete;

  /// Takes over `other`'s destinations and default, as they are; `other` is
  /// left empty and usable. O(1), no allocation. Neither router may be
  /// routing. Connections and scoped registrations made with `other`
  /// follow its destinations here.
  router(router&& other) noexcept
      : destinations(std::move(other.destinations)),
        default_destination(std::exchange(other.default_destination, nullptr)),
        registry_(std::move(other.registry_)) {
    registry_.follow(this);
  }

  /// Releases what this router held, as the destructor does, and takes over
  /// `other`'s destinations and default; `other` is left empty and usable.
  /// O(n) for the release, no allocation. Neither router may be routing.
  /// Connections and scoped registrations made with this router name
  /// nothing from here on; those made with `other` follow its destinations
  /// here. Move-assigning to a router inside one of its own routings on
  /// this thread is caught in every build: the program stops with one line
  /// on standard error.
  router& operator=(router&& other) noexcept {
    if (this != &other) {
      if (book::find(this, destinations).in_progress) [[unlikely]] {
        std::fputs("routekit: a router is being move-assigned inside one of its own routings\n",
                   stderr);
        std::abort();
      }
      std::vector<destination_handle> held_blocked = registry_.clear();
      std::vector<destination_handle> held;
      held.swap(destinations);
      destination_handle* const held_default = std::exchange(default_destination, nullptr);
      destinations.swap(other.destinations);
      default_destination = std::exchange(other.default_destination, nullptr);
      registry_ = std::move(other.registry_);
      registry_.follow(this);
      release(held_default, held, held_blocked);
    }
    return *this;
  }

  /// Releases the default destination once, then every handle in storage
  /// order, then the blocked ones: O(n). A destination is deleted here
  /// unless a handle the user copied still shares it. Connections and
  /// scoped registrations of this router name nothing from the start, so
  /// one that a clone's destructor ends does nothing.
  ///
  /// Must not run while the router is routing. Unless `NDEBUG` is defined,
  /// destroying a router inside one of its own routings on this thread is
  /// caught (a walk of this thread's routings): the program stops with one
  /// line on standard error.
  ~router() {
#ifndef NDEBUG
    // Not in every build: this walk, one load and a branch when the thread
    // routes nothing, is a sixth of what an empty router's life costs.
    if (book::find(this, destinations).in_progress) {
      std::fputs("routekit: a router is being destroyed inside one of its own routings\n", stderr);
      std::abort();
    }
#endif
    // Without a default, a token or blocked destinations, the array's own
    // destructor releases the handles, in storage order too: kept apart, so
    // that building and destroying an empty router stays a few
    // instructions.
    if (!registry_.array_only(default_destination)) [[unlikely]] {
      release_all();
    }
  }

  /// Registers a copy of `destination_object`, with `priority`, and returns the
  /// router's copy (the clone).
  ///
  /// `destination_object` is either
  /// - an object of a type `D` derived from `routekit::destination<T>`: the
  ///   clone is a `D` on the free store, copy-constructed from an lvalue or
  ///   move-constructed from an rvalue (so a move-only `D` is accepted as an
  ///   rvalue), and the result is a `D*`; or
  /// - a callable (lambda, function pointer, function object) taking a
  ///   `const T&` and returning something convertible to `bool`: the clone
  ///   is a `callable_destination<T, F>` holding the callable, copied or
  ///   moved in, and the result points to it.
  ///
  /// Nothing else is copied or moved. The clone is owned by the router and
  /// lives until the last handle sharing it is released; the returned
  /// pointer stays valid that long and identifies the clone to
  /// `remove_destination` and `set_priority`. The caller's object is not
  /// referenced afterwards. Anything else is refused at compile time with
  /// one message.
  ///
  /// An object whose dynamic type is not `D` (a derived destination passed
  /// through a reference to its base) would be sliced: in every build with
  /// RTTI on, the program then stops, before anything is cloned, with one
  /// line on standard error naming both types.
  ///
  /// Where it goes: with `heap_order`, it moves up from the end past every
  /// parent of strictly smaller priority (a sift-up of O(log n) handle
  /// copies); with `priority_order`, past every handle of strictly smaller
  /// priority (O(n) handle copies). Either way it never overtakes an equal
  /// one.
  ///
  /// Cost: one clone, one counter (which keeps the registration's serial
  /// beside the count), an amortised append (the first handle makes room
  /// for eight), and the handle copies above. Past 64 registrations an
  /// index from clone to handle takes over (one allocation to build it, and
  /// it doubles when half full), kept until the router is back to 16, and
  /// each handle moved updates it. Inside a routing that walks the current
  /// array, the router first moves to a copy of it (O(n) handle copies,
  /// three more allocations); the new destination is offered records from
  /// the next one.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the router is left as it was, with nothing
  /// leaked (an rvalue argument may have been moved from).
  ///
  /// **Negative priorities.** `priority` is a `std::uint32_t`, and larger is
  /// tried earlier, so a negative argument converts to one of the highest
  /// priorities: `-1` becomes 4294967295, the highest of all. This cannot
  /// be refused at compile time while the parameter stays a
  /// `std::uint32_t` and `add_destination(d, 3)` stays as it is: a
  /// function's argument is not a constant expression, so a check of its
  /// value can only run when the program does, and inside the function
  /// `-1` and 4294967295 are one value; telling them apart takes the
  /// argument's own type, and refusing every signed type would refuse the
  /// literal `3` as well. Compilers do see it: build with
  /// `-Wsign-conversion` (g++ and clang++; clang++'s `-Wconversion`
  /// includes it), which reports a negative constant passed here, and any
  /// signed variable, while `3` and unsigned values pass without a word.
  /// The same holds for `set_priority`, `add_tracked_destination` and the
  /// `shared_router`'s operations.
  ///
  /// Example:
  ///
  ///     routekit::router<int> r;
  ///     auto* evens = r.add_destination([](const int& n) { return n % 2 == 0; }, 1);
  ///     r.remove_destination(evens);
  template <class D>
  auto* add_destination(D&& destination_object, std::uint32_t priority) {
    if constexpr (front::takes_destination<T, D>()) {
      reap();
      return adopt(detail::make_clone<T>(std::forward<D>(destination_object)), priority);
    } else {
      return detail::no_clone<detail::clone_type<D, T>>();
    }
  }

  /// Registers a copy of `destination_object` as `add_destination` does,
  /// tied to `owner`, of which the router keeps only a `std::weak_ptr`, and
  /// returns the clone: a `tracked_destination` holding the copy, reached
  /// through its `get()`.
  ///
  /// While the owner lives, the destination is offered records like any
  /// other, and the owner is kept alive for each whole call (one atomic
  /// read-modify-write per offer, paid by tracked destinations alone). Once
  /// the owner has died, the destination is offered nothing more: the
  /// routing that meets it passes it over and marks it (atomically, and
  /// changing nothing else, so routing stays `const` and allocates
  /// nothing), and the router's next change removes every destination so
  /// marked, as `remove_destination` would, at a cost proportional to
  /// their number. Those removals stand even if the change that made them
  /// then fails: the destinations were offered nothing either way. A null
  /// or dead owner is taken: the first routing to meet it marks it.
  ///
  /// Everything else is as for `add_destination`: the trying order,
  /// removal, priorities, blocking, connections, the strong guarantee.
  ///
  ///     auto window = std::make_shared<main_window>();
  ///     auto on_key = [w = window.get()](const key& k) { return w->on_key(k); };
  ///     r.add_tracked_destination(window, on_key, 1);
  ///     window.reset();  // the next record passes it over; the next change removes it
  template <class Owner, class D>
  auto* add_tracked_destination(const std::shared_ptr<Owner>& owner, D&& destination_object,
                                std::uint32_t priority) {
    if constexpr (front::takes_tracked<T, D>()) {
      reap();
      return adopt(
          detail::make_tracked_clone<T>(owner, token(), std::forward<D>(destination_object)),
          priority);
    } else {
      return detail::no_clone<detail::tracked_clone<T, D>>();
    }
  }

  /// Binds the member function `f` to `object` and adds it as a callable
  /// destination at `priority`: each record `r` calls `(object->*f)(r)`.
  /// `f` takes the record (`bool (C::*)(const T&)`, `const` or not,
  /// `noexcept` or not, or any result that converts to `bool`; a member
  /// returning `void` is refused as such a callable is), and an overloaded
  /// member is chosen by the caller's cast. The object's lifetime is the
  /// caller's, as with a lambda capturing it; a null object stops the
  /// program at once with one line. Returns the clone, as
  /// `add_destination(d, priority)` does.
  template <class M, class C>
  requires bindable_member<M>
  auto* add_destination(M f, C* object, std::uint32_t priority) {
    return add_destination(detail::bind_member(f, object), priority);
  }

  /// Binds `f` to the object `owner` holds, tracked to it, as
  /// `add_tracked_destination` does: each call locks the owner, and once it
  /// has died the destination declines and goes at a later change or at
  /// `remove_expired()`. `D` is the member's class or derived from it.
  template <class M, class D>
  requires bindable_member<M>
  auto* add_destination(M f, const std::shared_ptr<D>& owner, std::uint32_t priority) {
    return add_tracked_destination(owner, detail::bind_member(f, owner.get()), priority);
  }

  /// As `add_destination(f, object, priority)`, with the member function
  /// `F` named as a template argument (`add_destination<&C::f>(object,
  /// priority)`), which costs what a lambda capturing the object costs.
  template <auto F, class C>
  requires bindable_member<decltype(F)>
  auto* add_destination(C* object, std::uint32_t priority) {
    return add_destination(detail::bind_member<F>(object), priority);
  }

  /// Installs a copy of `destination_object` as the default destination, which
  /// receives every record that all destinations decline; its answer is
  /// ignored. Accepts what `add_destination` accepts, and also a callable
  /// whose result is `void`; clones it the same way (with the same check
  /// against slicing) and returns the clone. Releases the previous default,
  /// if any. Cost: one clone, one counter and one handle on the free store.
  ///
  /// Inside a routing of this router, the previous default is kept until the
  /// outermost routing ends (one more allocation), and neither it nor the
  /// new one is offered the records being routed.
  ///
  /// Strong guarantee: if cloning or an allocation throws, the exception
  /// reaches the caller and the previous default stays installed (an rvalue
  /// argument may have been moved from).
  template <class D>
  auto* set_default_destination(D&& destination_object) {
    if constexpr (front::takes_default<T, D>()) {
      reap();
      auto* const clone = detail::make_clone<T>(std::forward<D>(destination_object));
      const destination_handle installed(clone, 0);
      const auto found = book::find(this, destinations);
      auto reserved = book::reserve_default(found, default_destination != nullptr);
      destination_handle* const previous =
          std::exchange(default_destination, new destination_handle(installed));
      book::retire_default(this, found, std::move(reserved), previous);
      return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete): the new default shares it
    } else {
      return detail::no_clone<detail::clone_type<D, T>>();
    }
  }

  /// Removes the destination whose clone is `clone` (as returned by
  /// `add_destination`) and releases the router's share of it: the clone is
  /// deleted here, once the router is consistent again, unless a handle the
  /// user copied still shares it or a routing in progress still holds it.
  ///
  /// Returns `false`, and changes nothing, when `clone` is null or is not
  /// held by any of the router's handles (never added, already removed, or
  /// the default). A blocked destination is removed too, and the array is
  /// left as it is.
  ///
  /// Effect on the trying order: with `heap_order`, the last handle is
  /// assigned into the freed index and the array shrinks by one. Then, if
  /// that handle's priority is strictly larger than its parent's, it moves
  /// up as in `add_destination`; otherwise it moves down, each step into the
  /// larger of its children while that child's priority is strictly larger
  /// than its own (the left child when the two are equal). With
  /// `priority_order`, the others keep their order. Every other handle keeps
  /// its count.
  ///
  /// Cost: finding the handle. In a router of up to 64 registrations, a walk
  /// of the handles (a few dozen pointer comparisons cost less than keeping
  /// an index); in a larger one, an index from clone to handle: O(1)
  /// expected with `heap_order` (it keeps each position, updated at every
  /// handle move), and with `priority_order` (which keeps each priority) a
  /// binary search and a walk of the destinations of that priority. Then,
  /// with `heap_order`, O(log n) handle moves to repair the heap, and with
  /// `priority_order`, O(n) to close the gap; a move copies a handle's
  /// members and leaves every count untouched. Outside a routing of this
  /// router it allocates nothing and cannot throw. Inside one, the removed
  /// destination is offered nothing more, not even the records being
  /// routed; if a routing walks the current array, the router first moves
  /// to a copy of it (O(n) handle copies, three allocations), and
  /// `std::bad_alloc` from those leaves everything as it was.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool remove_destination(const destination<T>* clone) {
    if (registry_.found_dead()) [[unlikely]] {
      // A tracked destination found dead is held until the reap removes it.
      const bool held = registry_.contains(clone, destinations);
      reap();
      return remove_registered(clone) || held;
    }
    return remove_registered(clone);
  }

  /// Releases the default destination, if one is installed, and says
  /// whether there was one. The clone is deleted unless a handle the user
  /// copied still shares it. O(1). Outside a routing of this router it
  /// allocates nothing and cannot throw; inside one, the default is kept
  /// until the outermost routing ends (one allocation, which leaves
  /// everything as it was if it fails) and is not offered the records being
  /// routed.
  bool remove_default_destination() {
    reap();
    if (default_destination == nullptr) return false;
    const auto found = book::find(this, destinations);
    auto reserved = book::reserve_default(found, true);
    book::retire_default(this, found, std::move(reserved),
                         std::exchange(default_destination, nullptr));
    return true;
  }

  /// Gives the destination whose clone is `clone` a new priority, and
  /// returns `true`; returns `false`, and changes nothing, for a null clone
  /// or one the router's handles do not hold (the default included).
  /// Setting the priority it already has changes nothing. A blocked
  /// destination takes the new priority where it waits, and goes by it
  /// when unblocked.
  ///
  /// Effect on the trying order: with `heap_order`, the handle moves up
  /// while its parent's priority is strictly smaller; otherwise it moves
  /// down, each step into the larger of its children (the left one on a
  /// tie) while that child's priority is strictly larger. With
  /// `priority_order`, it goes after every destination already holding its
  /// new priority.
  ///
  /// Cost: finding the handle as for `remove_destination`, then O(log n)
  /// handle moves with `heap_order` and O(n) with `priority_order`. Outside a routing of
  /// this router it allocates nothing and cannot throw. Inside one, the new
  /// priority counts from the next record; if a routing walks the current
  /// array, the router first moves to a copy of it (O(n) handle copies,
  /// three allocations), and `std::bad_alloc` from those leaves everything
  /// as it was.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool set_priority(const destination<T>* clone, std::uint32_t priority) {
    reap();
    const std::size_t index = registry_.position(clone, destinations);
    if (index == destinations.size()) {
      const std::size_t parked = registry_.parked(clone);
      if (parked == registry::none) return false;
      registry_.blocked()[parked].priority = priority;
      return true;
    }
    if (destinations[index].priority == priority) return true;
    book::edit(
        this, book::find(this, destinations), destinations, 0,
        [this, index, clone, priority](std::vector<destination_handle>& handles) {
          handles[index].priority = priority;
          registry_.moving([&](auto moved) { algorithms::reposition(handles, index, moved); });
          registry_.reprioritised(clone, priority);
        });
    return true;
  }

  /// Releases the default, then every handle in storage order, then the
  /// blocked ones, as the destructor does, and leaves the router empty.
  /// O(n). A clone is deleted unless a handle the user copied still shares
  /// it. Connections and scoped registrations made so far name nothing from
  /// the start, so one that a clone's destructor ends does nothing.
  ///
  /// Outside a routing of this router it allocates nothing and cannot
  /// throw. Inside one, nothing removed is offered anything more, and what
  /// the routings in progress still hold is kept until the outermost one
  /// ends (up to two allocations, which leave everything as it was if they
  /// fail).
  void clear() {
    const auto found = book::find(this, destinations);
    // What this router blocked is walked by no routing: it was taken out
    // of them when it was blocked, so it goes at once.
    if (found.in_progress) {
      std::vector<destination_handle> held =
          book::take_out_all(this, found, destinations, default_destination);
      std::vector<destination_handle> held_blocked = registry_.clear();
      release(nullptr, held, held_blocked);
      return;
    }
    std::vector<destination_handle> held_blocked = registry_.clear();
    std::vector<destination_handle> held;
    held.swap(destinations);
    release(std::exchange(default_destination, nullptr), held, held_blocked);
  }

  /// Stops offering records to the destination whose clone is `clone`,
  /// which stays registered, and returns `true`; returns `false`, and
  /// changes nothing, when the router's handles do not hold it or it is
  /// blocked already.
  ///
  /// A blocked destination leaves the array: `handles()` and `size()` no
  /// longer show it, and the others close its gap as after
  /// `remove_destination`. It stays in the router: `contains` and
  /// `connection::connected` say so, `find` gives its handle (where its
  /// priority can be read), `set_priority` changes that priority, and
  /// `remove_destination`, `clear` and the destructor release it. Its clone
  /// is kept as it is, state and all, and no share of it changes.
  ///
  /// Cost: finding it and taking it out as a removal does: O(log n) handle
  /// moves with `heap_order`, O(n) with `priority_order`, and an append to
  /// the blocked list, which may allocate; the strong guarantee holds. Inside
  /// a routing, it is not offered the rest of the records being routed.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool block(const destination<T>* clone) {
    reap();
    const std::size_t hole = registry_.position(clone, destinations);
    if (hole == destinations.size()) return false;
    registry_.reserve_parking();
    const auto found = book::find(this, destinations);
    book::edit(this, found, destinations, 0,
               [this, hole](std::vector<destination_handle>& handles) {
                 const destination_handle taken = handles[hole];
                 registry_.moving([&](auto moved) { algorithms::erase_at(handles, hole, moved); });
                 registry_.park(taken);
               });
    book::took_out(this, found, clone);
    return true;
  }

  /// Offers records again to the blocked destination whose clone is
  /// `clone`, and returns `true`; returns `false`, and changes nothing,
  /// when it is not blocked.
  ///
  /// It goes back into the array with the priority it has then, exactly as
  /// `add_destination` places a new handle: after every destination of its
  /// priority in `priority_order`, never past an equal one in `heap_order`.
  /// So among equal priorities it takes the last place, as if it had just
  /// been added. Costs what an addition costs apart from the clone, with the
  /// same strong guarantee; inside a routing, it is offered records from
  /// the next one.
  ///
  /// A pointer whose clone has gone may name a later destination at the
  /// same address, which this then acts on: keep a `connection` where the
  /// destination may go by other means.
  bool unblock(const destination<T>* clone) {
    reap();
    const std::size_t parked = registry_.parked(clone);
    if (parked == registry::none) return false;
    book::edit(this, book::find(this, destinations), destinations, 1,
               [this, parked](std::vector<destination_handle>& handles) {
                 handles.push_back(registry_.blocked()[parked]);
                 registry_.returned(handles.back(), handles.size() - 1);
                 registry_.moving([&](auto moved) { algorithms::place_last(handles, moved); });
               });
    registry_.unpark(parked);
    return true;
  }

  /// Whether `clone` is a blocked destination of this router. Found as
  /// `remove_destination` finds it.
  bool blocked(const destination<T>* clone) const noexcept {
    return registry_.parked(clone) != registry::none;
  }

  /// Removes every tracked destination (see `add_tracked_destination`)
  /// whose owner has died, blocked ones too, whether or not a routing has
  /// met it yet, and returns how many it removed.
  ///
  /// Without it, a dead one goes this way: the first routing to meet it
  /// passes it over and marks it, and the router's next change removes it.
  /// This does the same at once for all of them: first, as every change
  /// does, it removes those that routings marked, the last marked first;
  /// then the others, in storage order and then the blocked ones (marked
  /// as a routing meeting them would, in the opposite order, and removed
  /// as marked ones are). Each goes as `remove_destination` would take it: the same
  /// places for the others, the same deletion of its clone (here, or when
  /// the outermost routing in progress on this thread ends), the same
  /// answer from connections (false from here on).
  ///
  /// Cost: O(n) to look at every registration (a tracked one is known by
  /// a flag beside its count, no RTTI: a read of its count's cell each),
  /// nothing at all for a router that never had a tracked destination or a
  /// connection, and a removal for each one removed. Outside a routing of
  /// this router it allocates nothing and cannot throw. Inside one, a
  /// removal may need memory as `remove_destination` does; if it fails,
  /// `std::bad_alloc` reaches the caller, the removals made stand and the
  /// rest stay marked, for the next change to remove.
  ///
  ///     auto panel = std::make_shared<int>(1);
  ///     r.add_tracked_destination(panel, on_key, 1);
  ///     panel.reset();
  ///     r.remove_expired();  // 1: gone at once, before any routing met it
  std::size_t remove_expired() {
    std::size_t removed = 0;
    const auto remove = [this, &removed](const destination<T>* clone) {
      if (remove_registered(clone)) ++removed;
    };
    registry_.reap(remove);
    if (!registry_.tokened()) return removed;
    bool marked = false;
    const auto mark = [&marked](const destination_handle& held) {
      if (registry::tracked(held)) {
        marked |= static_cast<detail::tracked_base<T>*>(held.dest)->mark_if_expired();
      }
    };
    // The reap takes the last marked first.
    const std::span<destination_handle> waiting = registry_.blocked();
    for (auto at = waiting.rbegin(); at != waiting.rend(); ++at) mark(*at);
    for (auto at = destinations.rbegin(); at != destinations.rend(); ++at) mark(*at);
    if (marked) registry_.reap(remove);
    return removed;
  }

  /// A connection to the registration of `clone`, which stays true to it
  /// whatever is registered later, also at the same address; an empty one
  /// when the router's handles do not hold `clone`. Found as `find` finds
  /// it.
  ///
  /// The first connection (or scoped registration, or tracked destination)
  /// of a router makes the token they all reach it through: one allocation,
  /// which may throw `std::bad_alloc` and then changes nothing. So, though
  /// `const`, it is not to be called while another thread calls it or
  /// changes the router; routings may go on meanwhile.
  ///
  ///     routekit::connection c = r.connection_for(r.add_destination(f, 1));
  ///     c.disconnect();  // removes it; false, and nothing done, once gone
  connection connection_for(const destination<T>* clone) const {
    const std::uint64_t serial = registry_.serial_of(clone, destinations);
    if (serial == 0) return {};
    return detail::make_connection(token(), clone, serial);
  }

  /// Routes the record at `position`: an iterator or pointer whose `*`
  /// yields an lvalue `T` (or an lvalue of a class derived from `T`).
  /// Anything else, such as a record passed directly or an iterator over
  /// another type, is refused at compile time, so nothing is converted.
  ///
  /// Offers the record to each destination in storage order and stops at
  /// the first that returns `true`. If none does (an empty router included),
  /// offers it to the default destination, if installed, and ignores its
  /// answer. O(n) virtual calls at most, plus a constant few instructions to
  /// note the routing on this thread's chain; no allocation. An exception
  /// thrown by a destination propagates to the caller, and any changes the
  /// destination made before throwing stand.
  ///
  /// A destination may change this router, or route through it again, while
  /// it is offered the record: see the class description for what then
  /// happens to the record being routed.
  ///
  /// Threads: any number of threads may call it on the same router at once,
  /// provided none changes the router meanwhile (adding, removing, changing
  /// priorities, installing a default, copying or releasing its handles); a
  /// destination offered records from several threads must itself be safe
  /// for that. Changing a router while other threads route through it needs
  /// the caller's own lock, such as a `std::shared_mutex`: routing under a
  /// shared lock, changing under an exclusive one.
  template <class Position>
  [[gnu::always_inline]] void distribute(Position position) const {
    if constexpr (front::takes_position<T, Position>()) {
      const T& record = *position;
      static_cast<void>(offer(record));
    }
  }

  /// Routes every record of `[first, last)`, in order, as
  /// `for (; first != last; ++first) distribute(first);` would: any pair of
  /// input iterators or pointers whose `*` yields an lvalue `T` (or an
  /// lvalue of a class derived from `T`). Each record is a routing of its
  /// own, so a change a destination makes counts from the next record.
  template <class Position>
  void distribute(Position first, Position last) const {
    for (; first != last; ++first) distribute(first);
  }

  /// Routes `record` exactly as `distribute` does (the same trying order,
  /// the same rules inside a routing, the same cost) and says where it went:
  /// - the clone that took it;
  /// - the default's clone, when it went to the default, whatever the
  ///   default answered;
  /// - null, when it was dropped.
  ///
  /// `record` is a `T`, or an object of a class derived from `T`; anything
  /// else is refused at compile time, so nothing converts. The result
  /// identifies the destination: if the taker removed itself while taking
  /// the record, it may already dangle when `route` returns. `const`, and as
  /// safe from many threads as `distribute`.
  template <class R>
  [[gnu::always_inline]] destination<T>* route(const R& record) const {
    if constexpr (front::takes_record<T, R>()) {
      return offer(record);
    } else {
      return nullptr;
    }
  }

  /// The router's handles in storage order, which is the trying order,
  /// read-only. A handle copied out shares ownership of its destination.
  /// Valid until the router next changes.
  std::span<const destination_handle> handles() const noexcept { return destinations; }

  /// The default destination's handle, or null when there is none.
  const destination_handle* default_handle() const noexcept { return default_destination; }

  /// How many destinations the router holds, the default not counted.
  std::size_t size() const noexcept { return destinations.size(); }

  /// Whether the router holds no destinations (it may still have a default).
  bool empty() const noexcept { return destinations.empty(); }

  /// Whether one of the router's handles holds `clone`, blocked or not (the
  /// default is not looked at). Found as `remove_destination` finds it.
  bool contains(const destination<T>* clone) const noexcept {
    return registry_.contains(clone, destinations);
  }

  /// The handle holding `clone`, through which its priority can be read, or
  /// null when no handle of the router holds it (the default is not looked
  /// at). A blocked destination's handle is found where it waits, outside
  /// `handles()`. Found as `remove_destination` finds it. Valid until the
  /// router next changes.
  const destination_handle* find(const destination<T>* clone) const noexcept {
    return registry_.find(clone, destinations);
  }

 private:
  // The routings of routers of this type in progress on each thread, and
  // what they keep: detail/routings.hpp says how changes stay safe.
  using book = detail::routings<T, router>;
  // What the members take, and their refusals: detail/front_end.hpp.
  using front = detail::front_end<detail::front_name::router>;
  // Where a handle goes.
  using algorithms = typename Order::algorithms;
  // Where each registration is: detail/registry.hpp.
  using registry = detail::registry<T, algorithms>;
  // The array's room when its first handle arrives: 16 handles (384
  // bytes), so that filling a router of up to 16 never grows it.
  static constexpr std::size_t first_room = 16;

  // Offers `record` around and returns the clone that took it, the
  // default's clone when it went there, or null when it was dropped.
  // Always inlined: clang would otherwise call it, and every record would
  // pay for saving and restoring six registers.
  [[gnu::always_inline]] destination<T>* offer(const T& record) const {
    // Changes made meanwhile never touch this array: a routing that walks it
    // keeps it (see book::edit), so the walk reads straight from it.
    // The end is read as a pointer: from data() + size() the compiler would
    // divide the byte length by the handle's size and multiply it back.
    const destination_handle* const first = std::to_address(destinations.begin());
    const destination_handle* const last = std::to_address(destinations.end());
    const typename book::scope scope(this);
    for (const destination_handle* h = first; h != last; ++h) {
      destination<T>* const taker = h->dest;
      if (taker->distribute(record)) return taker;
    }
    if (default_destination == nullptr || scope.default_changed()) return nullptr;
    destination<T>* const fallback = default_destination->dest;
    fallback->distribute(record);
    return fallback;
  }

  // Registers `clone`, just made, with `priority`: see add_destination. If
  // anything throws, the clone is deleted and the router is as it was.
  template <class Clone>
  Clone* adopt(Clone* clone, std::uint32_t priority) {
    const destination_handle added(clone, priority);
    registry_.reserve_one_more(destinations);
    // The first handle finds room for a few: growing one at a time through
    // 1, 2, 4, 8 and 16 would cost four more allocations and their copies
    // (a handle is copied, its count raised and lowered, at every growth).
    if (destinations.capacity() == 0) destinations.reserve(first_room);
    book::edit(this, book::find(this, destinations), destinations, 1,
               [this, &added](std::vector<destination_handle>& handles) {
                 handles.push_back(added);
                 registry_.added(added, handles.size() - 1,
                                 std::is_base_of_v<detail::tracked_base<T>, Clone>);
                 registry_.moving([&](auto moved) { algorithms::place_last(handles, moved); });
               });
    // The analyzer cannot see that the handle in the array still shares
    // the clone when `added` lets go of it.
    return clone;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
  }

  // Removes the tracked destinations that routings found dead since the
  // last change: see registry::reap.
  void reap() {
    registry_.reap([this](const destination<T>* clone) { remove_registered(clone); });
  }

  // remove_destination, without reaping first. The common way, a handle in
  // the array and no routing on this thread, is small enough to go in line.
  [[gnu::always_inline]] bool remove_registered(const destination<T>* clone) {
    const std::size_t hole = registry_.position(clone, destinations);
    if (hole == destinations.size() || !book::idle()) [[unlikely]] {
      return remove_elsewhere(clone, hole);
    }
    // Released last, so that the clone's destructor meets a consistent router.
    const destination_handle removed = destinations[hole];
    take_out(destinations, hole, clone);
    return true;
  }

  // remove_registered's other ways: `clone` blocked or not held (`hole` is
  // the array's size), or a routing in progress on this thread.
  [[gnu::noinline]] bool remove_elsewhere(const destination<T>* clone, std::size_t hole) {
    if (hole == destinations.size()) {
      const std::size_t parked = registry_.parked(clone);
      if (parked == registry::none) return false;
      // Released last, so that the clone's destructor meets a consistent router.
      const destination_handle removed = registry_.blocked()[parked];
      registry_.forget_parked(clone, parked);
      return true;
    }
    const destination_handle removed = destinations[hole];
    const auto found = book::find(this, destinations);
    book::edit(this, found, destinations, 0,
               [this, hole, clone](std::vector<destination_handle>& handles) {
                 take_out(handles, hole, clone);
               });
    book::took_out(this, found, clone);
    return true;
  }

  // Takes the handle at `hole`, `clone`'s, out of `handles`.
  void take_out(std::vector<destination_handle>& handles, std::size_t hole,
                const destination<T>* clone) noexcept {
    registry_.erased(clone);
    registry_.moving([&](auto moved) { algorithms::erase_at(handles, hole, moved); });
  }

  // The token that connections, scoped registrations and tracked
  // destinations reach this router through, made the first time one of
  // them needs it.
  const std::shared_ptr<detail::anchor>& token() const {
    // Connections reach the router as the changeable object it is.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    auto* const changeable = const_cast<router*>(this);
    return changeable->registry_.token(
        changeable,
        [](void* owner, const void* clone, std::uint64_t serial) {
          auto* const self = static_cast<router*>(owner);
          const auto* const held = static_cast<const destination<T>*>(clone);
          if (self->registry_.serial_of(held, self->destinations) == serial) {
            return self->remove_destination(held);
          }
          self->reap();  // a change all the same, as on a shared router
          return false;
        },
        [](const void* owner, const void* clone, std::uint64_t serial) noexcept {
          const auto* const self = static_cast<const router*>(owner);
          return self->registry_.serial_of(static_cast<const destination<T>*>(clone),
                                           self->destinations) == serial;
        },
        [](void* owner, const void* clone, std::uint64_t serial) {
          auto* const self = static_cast<router*>(owner);
          const auto* const held = static_cast<const destination<T>*>(clone);
          if (self->blocked(held) &&
              self->registry_.serial_of(held, self->destinations) == serial) {
            return self->unblock(held);
          }
          self->reap();  // a change all the same, as `remove` makes it
          return false;
        });
  }

  // scoped_block's way in: blocks `clone` as `block` does (a change even
  // when it blocks nothing, which reaps first) and names the registration
  // it blocked, by the token (made first, which may throw and then changes
  // nothing) and its serial; a serial of 0 when nothing was blocked
  // (`clone` not held, or blocked already).
  std::pair<std::shared_ptr<detail::anchor>, std::uint64_t> block_for_scope(
      const destination<T>* clone) {
    const std::shared_ptr<detail::anchor>& anchor = token();
    // Read before block's reap, which removes nothing but what routings
    // found dead: then block finds it no more, and the serial goes unused.
    const std::uint64_t serial = registry_.serial_of(clone, destinations);
    if (!block(clone)) return {};
    return {anchor, serial};
  }

  // The destructor's work for a router with a default, a token or blocked
  // destinations: the token goes first, then the default, the array and
  // the blocked ones, then the registry's block.
  [[gnu::noinline]] void release_all() noexcept {
    registry_.detach();
    release(std::exchange(default_destination, nullptr), destinations, registry_.blocked());
    registry_.forget_all();
  }

  // Releases a default (which may be null), then every handle in storage
  // order, then the blocked ones, as the destructor does.
  static void release(destination_handle* fallback, std::span<destination_handle> handles,
                      std::span<destination_handle> blocked) noexcept {
    delete fallback;
    for (destination_handle& handle : handles) handle.destroy();
    for (destination_handle& handle : blocked) handle.destroy();
  }

  /// Every registered destination, in `Order`: for `heap_order` a binary
  /// max-heap on priority (the handle at i > 0 has a priority not larger
  /// than the one at (i - 1) / 2), for `priority_order` sorted by
  /// descending priority.
  std::vector<destination_handle> destinations;
  /// The fallback for records that every destination declines; owned by the
  /// router, null unless one is installed.
  destination_handle* default_destination = nullptr;
  // Where each registration is (the index from clone to handle, the
  // blocked ones) and the token that names the router from outside;
  // routing never reads it.
  registry registry_;
};

}  // namespace routekit

#undef ROUTEKIT_CHECK_SLICING

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_ROUTER_HPP
