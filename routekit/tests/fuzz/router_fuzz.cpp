// SPDX-License-Identifier: MIT
// Drives two router<int>s of one type, of the order the first byte picks,
// and a small pool of handles and of scoped_registrations that a user
// holds, with a sequence of operations read from the input, and after every
// operation compares them with a plain model: storage order, priorities,
// every shared count, which clones are alive, who was offered each record,
// who took it, and what route answered.
// Destinations offered a record run further operations from the input on
// either router (so routings of one nest in the other's, both ways, and in
// its own), as a destination may; every offer is checked against the
// routing rules of the router making it, and a clone removed meanwhile must
// be deleted when the outermost routing of its own router ends. Records are
// routed by distribute, one or a range at a time (each record a routing of
// its own), and by route. A router is moved into the other, or out and
// back, by construction or assignment, while neither routes. Registrations
// are made from an add or a pointer the router may hold, moved, released,
// reset and let go out of scope, and follow their router when it moves.
// Dozens of destinations come and go in one operation, so that routers
// pass the size beyond which they find clones through an index, and fall
// back below the size down to which they keep it, inside routings too.
// Allocations inside a change can be made to fail; the router must then be
// exactly as it was, and a change made outside the routings of its router
// must allocate nothing beyond its clone (and the room a block or an
// unblock may need). At the end every clone has been deleted exactly once.
// Destinations are blocked and unblocked, and some are tracked: tied to an
// owner from a small table the user holds, which an operation lets go of.
// The model passes over a tracked destination once its owner has died (a
// call to it then fails the offer's check), notes it found dead as the
// routing that meets it does, and removes the ones found dead, the last
// found first, at the start of that router's next change; a change that
// fails leaves those not removed yet, in the same order, for the next, as
// if it had not been made. Each owner must die exactly when neither the
// user nor a call to one of its destinations holds it any more.
// remove_expired removes, as the model says, those found dead and then
// every other tracked destination whose owner has died, as if a routing
// had just met them all; outside a routing it allocates nothing.
// A third router has a shared_router for a twin: both are given the same
// changes (the shared_router's through its own operations, or several at
// once through modify, which may throw or run out of memory and must then
// leave it as it was) and route the same records. Tracked twins are tied
// to owners of their own side, which the user lets go of alike. The router goes first,
// and what its destinations do meanwhile to the pair is recorded with each
// offer; the shared_router's routing then replays it, from inside its twin
// destinations. The two must make the same offers (to twins, of the same
// records, in the same order), give the same results, and have the same
// trying order after every change. remove_expired must remove the same
// ones from both and answer alike, and scoped blocks made on twins, ended
// early, moved or let go (also after their destination has gone, or at
// the end, after their router) must block and unblock alike on both
// sides. The router must keep each clone
// exactly while it holds it or its routings do; the shared_router, while
// a state that a routing or a view may still reach holds it, and once a
// change or wait_for_routings finds none does, no longer.
//
// Built with -fsanitize=fuzzer as a libFuzzer target, or without it as a
// program that replays the files named on its command line.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <routekit/callable_destination.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_block.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <routekit/tracked_destination.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "../failing_allocator.hpp"
#include "dispatcher_session.hpp"
#include "queue_session.hpp"
#include "session_support.hpp"

namespace {

// At most this many destinations per input; later adds are skipped, so that
// the bookkeeping below never grows while an allocation failure is armed.
constexpr std::size_t max_ids = 512;
// The id of no destination: a user's handle of a null destination.
constexpr std::size_t no_id = max_ids;
// The routers of one input, and the index of none of them.
constexpr std::size_t routers = 2;
constexpr std::size_t no_router = routers;
// At most this many owners per input; later ones are not made.
constexpr std::size_t max_owners = 256;

// What every destination of one input reports.
struct world {
  std::array<int, max_ids> clones_alive{};  // live clones per id (0 or 1)
  std::array<int, max_ids> clones_made{};
  std::array<int, max_ids> clones_deleted{};
  std::array<int, max_owners> owners_died{};
  // Where each clone of the pair is while it lives, once the test knows.
  std::array<routekit::destination<int>*, max_ids> clone_at{};
};
world* current = nullptr;

// What a tracked destination is tied to: it records its death, so that an
// owner the router kept alive too long, or let die, is caught.
class owner {
 public:
  explicit owner(std::size_t n) : n_(n) {}
  owner(const owner&) = delete;
  owner& operator=(const owner&) = delete;
  ~owner() { ++current->owners_died[n_]; }
  std::size_t number() const { return n_; }

 private:
  std::size_t n_;
};

// Identifies a destination. Copies and moves of it are the router's clones
// (the objects the test creates itself are never copied otherwise), so they
// are counted, and their deletion recorded.
class tracker {
 public:
  explicit tracker(std::size_t id) : id_(id) {}
  tracker(const tracker& other) : id_(other.id_), clone_(true) { made(); }
  tracker(tracker&& other) noexcept : id_(other.id_), clone_(true) { made(); }
  tracker& operator=(const tracker&) = delete;
  tracker& operator=(tracker&&) = delete;
  ~tracker() {
    if (!clone_) return;
    current->clone_at[id_] = nullptr;
    --current->clones_alive[id_];
    ++current->clones_deleted[id_];
    FUZZ_CHECK(current->clones_deleted[id_] == 1);
  }

  bool offer(const int& record) const;
  std::size_t id() const { return id_; }

 private:
  void made() const {
    ++current->clones_alive[id_];
    ++current->clones_made[id_];
    FUZZ_CHECK(current->clones_made[id_] == 1);
  }
  std::size_t id_;
  bool clone_ = false;
};

class fuzz_destination : public routekit::destination<int> {
 public:
  explicit fuzz_destination(std::size_t id) : tracker_(id) {}
  bool distribute(const int& record) override { return tracker_.offer(record); }
  std::size_t id() const { return tracker_.id(); }

 private:
  tracker tracker_;
};

// What a lambda capturing a tracker would be, with the id readable.
class fuzz_function {
 public:
  explicit fuzz_function(std::size_t id) : tracker_(id) {}
  bool operator()(const int& record) const { return tracker_.offer(record); }
  std::size_t id() const { return tracker_.id(); }

 private:
  tracker tracker_;
};

// The id of a clone of either kind that a router may hold, tracked or not.
std::size_t id_of(const routekit::destination<int>* clone) {
  using callable_clone = routekit::callable_destination<int, fuzz_function>;
  if (const auto* object = dynamic_cast<const fuzz_destination*>(clone)) return object->id();
  if (const auto* tracked =
          dynamic_cast<const routekit::tracked_destination<int, fuzz_destination>*>(clone)) {
    return tracked->get().id();
  }
  if (const auto* tracked =
          dynamic_cast<const routekit::tracked_destination<int, callable_clone>*>(clone)) {
    return tracked->get().function().id();
  }
  const auto* callable = dynamic_cast<const callable_clone*>(clone);
  FUZZ_CHECK(callable != nullptr);
  return callable->function().id();
}

// A destination `id` is offered `record`: checks the offer against the model
// and runs what the input says it does meanwhile; returns its answer.
bool offered(std::size_t id, const int& record);

bool tracker::offer(const int& record) const { return offered(id_, record); }

using routekit_fuzz::reader;

// Mostly a few small priorities, so that ties are common, and the extremes.
std::uint32_t priority(reader& in) {
  const std::uint8_t b = in.byte();
  switch (b % 8) {
    case 0:
      return 0;
    case 1:
      return 0xFFFFFFFFU;
    case 2:
      return 0xFFFFFFFEU;
    case 3:
      return static_cast<std::uint32_t>(b >> 3);  // 0 to 31
    default:
      return static_cast<std::uint32_t>(b % 8 - 3);  // 1 to 4
  }
}

// The model. A share group is a counter: the handles sharing it and the
// clone (or null) they point to.
struct group {
  const routekit::destination<int>* dest = nullptr;
  std::size_t id = no_id;
  int handles = 0;
  // The router whose routings in progress may hold shares of the clone
  // beyond `handles`, or no_router. What a router's routings keep was in
  // that router while they lasted: a group is marked while it is in the
  // router during them, and stays marked until the outermost one ends.
  std::size_t kept_by = no_router;
  // A tracked destination's owner: an index into the session's owners, or
  // -1 for a null one; and whether a routing has found it dead (the router
  // notes that once, and the destination declines everything from then on).
  bool tracked = false;
  int owned_by = -1;
  bool found_dead = false;
};

struct model_handle {
  int group = -1;  // -1: emptied by destroy()
  std::uint32_t priority = 0;
};

// A scoped_registration: the router it removes from, and the share group of
// its clone, of which it holds a share (-1: empty).
struct model_registration {
  std::size_t router = no_router;
  int group = -1;
};

// The share groups of one input, and what the user holds of them: a pool of
// handles and one of registrations.
struct model {
  std::vector<group> groups;
  std::array<std::optional<model_handle>, 4> pool;  // absent, or a handle
  std::array<std::optional<model_registration>, 3> registrations;

  int new_group(const routekit::destination<int>* dest, std::size_t id) {
    groups.push_back({dest, id, 1});
    return static_cast<int>(groups.size()) - 1;
  }
  group& of(int g) { return groups[static_cast<std::size_t>(g)]; }
  const group& of(int g) const { return groups[static_cast<std::size_t>(g)]; }
  void share(const model_handle& h) {
    if (h.group >= 0) ++of(h.group).handles;
  }
  void release(const model_handle& h) {
    if (h.group >= 0) --of(h.group).handles;
  }
  const routekit::destination<int>* clone_of(const model_registration& reg) const {
    return reg.group < 0 ? nullptr : of(reg.group).dest;
  }
};

// An owner, as the model sees it: whether the user's table holds it, and
// how many calls to its destinations are in progress, each of which keeps
// it alive.
struct model_owner {
  bool held = false;
  int locks = 0;
};

// One router: its handles in storage order, its default, the blocked ones
// (in no order) and the share groups of the tracked ones its routings found
// dead since its last change, in the order they were found.
struct model_router {
  bool strict = false;             // priority_order, or else heap_order
  std::vector<model_handle> heap;  // storage order
  std::optional<model_handle> fallback;
  std::vector<model_handle> blocked;
  std::vector<int> dead;
  // The most blocked at once since the blocked list was last emptied: its
  // capacity is at least that, so blocking one more than this may allocate,
  // and blocking fewer may not.
  std::size_t blocked_room = 0;

  bool less(std::size_t a, std::size_t b) const { return heap[a].priority < heap[b].priority; }
  void sift_up(std::size_t i) {
    while (i > 0 && less((i - 1) / 2, i)) {
      std::swap(heap[(i - 1) / 2], heap[i]);
      i = (i - 1) / 2;
    }
  }
  void sift_down(std::size_t i) {
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= heap.size()) return;
      if (child + 1 < heap.size() && less(child, child + 1)) ++child;
      if (!less(i, child)) return;
      std::swap(heap[i], heap[child]);
      i = child;
    }
  }
  void repair(std::size_t i) {
    if (i > 0 && less((i - 1) / 2, i)) {
      sift_up(i);
    } else {
      sift_down(i);
    }
  }
  // The index of the handle holding `dest`, or heap.size().
  std::size_t find(const model& shares, const routekit::destination<int>* dest) const {
    std::size_t i = 0;
    while (dest != nullptr && i < heap.size() && shares.of(heap[i].group).dest != dest) ++i;
    return dest == nullptr ? heap.size() : i;
  }
  // The index in `blocked` of the handle holding `dest`, or blocked.size().
  std::size_t find_blocked(const model& shares, const routekit::destination<int>* dest) const {
    std::size_t i = 0;
    while (dest != nullptr && i < blocked.size() && shares.of(blocked[i].group).dest != dest) ++i;
    return dest == nullptr ? blocked.size() : i;
  }
  // Whether a handle holds `dest`, blocked or not.
  bool holds(const model& shares, const routekit::destination<int>* dest) const {
    return find(shares, dest) < heap.size() || find_blocked(shares, dest) < blocked.size();
  }
  bool set_priority(const model& shares, const routekit::destination<int>* dest, std::uint32_t p) {
    const std::size_t i = find(shares, dest);
    if (i == heap.size()) {
      // A blocked one keeps the new priority for when it is unblocked.
      const std::size_t b = find_blocked(shares, dest);
      if (b == blocked.size()) return false;
      blocked[b].priority = p;
      return true;
    }
    if (heap[i].priority == p) return true;
    if (strict) {
      // After everything already holding the new priority.
      const model_handle moved{heap[i].group, p};
      heap.erase(heap.begin() + static_cast<std::ptrdiff_t>(i));
      insert_in_order(moved);
      return true;
    }
    heap[i].priority = p;
    repair(i);
    return true;
  }
  void insert_in_order(model_handle h) {
    std::size_t i = 0;
    while (i < heap.size() && heap[i].priority >= h.priority) ++i;
    heap.insert(heap.begin() + static_cast<std::ptrdiff_t>(i), h);
  }
  void push(model_handle h) {
    if (strict) {
      insert_in_order(h);
      return;
    }
    heap.push_back(h);
    sift_up(heap.size() - 1);
  }
  // Takes the handle at i out, as a removal or a block does, and returns it.
  model_handle take_at(std::size_t i) {
    const model_handle taken = heap[i];
    if (strict) {
      heap.erase(heap.begin() + static_cast<std::ptrdiff_t>(i));
      return taken;
    }
    heap[i] = heap.back();
    heap.pop_back();
    if (i < heap.size()) repair(i);
    return taken;
  }
  // Removes the handle at i, releasing its share; says which share group it
  // held.
  int remove_at(model& shares, std::size_t i) {
    const model_handle removed = take_at(i);
    shares.release(removed);
    return removed.group;
  }
  // Releases the default and every handle, the blocked ones too, and holds
  // nothing more.
  void release_all(model& shares) {
    if (fallback) shares.release(*fallback);
    fallback.reset();
    for (const model_handle& h : heap) shares.release(h);
    heap.clear();
    for (const model_handle& h : blocked) shares.release(h);
    blocked.clear();
    dead.clear();
    blocked_room = 0;
  }
};

// The routings of a group's router may hold shares of their own in what they
// keep: its counts may then be larger than the model's.
template <class Handle>
void check_handle(const Handle& h, const model_handle& m, const model& expected) {
  if (m.group < 0) {
    FUZZ_CHECK(h.dest == nullptr && h.count == nullptr);
    return;
  }
  const group& g = expected.of(m.group);
  FUZZ_CHECK(h.dest == g.dest);
  FUZZ_CHECK(h.count != nullptr);
  const auto handles = static_cast<std::size_t>(g.handles);
  FUZZ_CHECK(g.kept_by != no_router ? *h.count >= handles : *h.count == handles);
  FUZZ_CHECK(h.priority == m.priority);
}

enum class way_in { lvalue, rvalue, callable_lvalue, callable_rvalue };

// Hands destination `id` to `add` the way given, and returns the clone it
// returns.
template <class Add>
routekit::destination<int>* add_by_way(way_in way, std::size_t id, Add add) {
  fuzz_destination object(id);
  fuzz_function callable(id);
  switch (way) {
    case way_in::lvalue:
      return add(object);
    case way_in::rvalue:
      return add(std::move(object));
    case way_in::callable_lvalue:
      return add(callable);
    case way_in::callable_rvalue:
      return add(std::move(callable));
  }
  return nullptr;
}

// Registers destination `id` as a destination or the default, the way
// given, with the k-th allocation failing (k = 0: none); tracked, tied to
// `*tracked_by`, when that is given. Returns the clone, or null if an
// allocation failed.
template <class Router>
routekit::destination<int>* register_with(Router& r, bool as_default, way_in way, std::size_t id,
                                          std::uint32_t p, long k,
                                          const std::shared_ptr<owner>* tracked_by = nullptr) {
  const auto add = [&](auto&& argument) -> routekit::destination<int>* {
    if (as_default) return r.set_default_destination(std::forward<decltype(argument)>(argument));
    if (tracked_by != nullptr) {
      return r.add_tracked_destination(*tracked_by, std::forward<decltype(argument)>(argument), p);
    }
    return r.add_destination(std::forward<decltype(argument)>(argument), p);
  };
  const routekit_test::failure_armed armed(k);
  try {
    return add_by_way(way, id, add);
  } catch (const std::bad_alloc&) {
    FUZZ_CHECK(k > 0);
  }
  return nullptr;
}

// The routing of one record in progress, as the model sees it.
struct model_routing {
  std::size_t router = no_router;  // the router routing it
  const int* record = nullptr;     // where the caller keeps the record
  const int* last = nullptr;       // the end of the range it is part of
  std::vector<int> snapshot;       // the share groups in storage order at its start
  std::size_t next = 0;            // the next entry of the snapshot to be offered
  int fallback = -1;               // the default's group at its start
  bool default_changed = false;
  std::vector<int> removed;  // groups removed since its start
  int taker = -1;            // the group that took the record
  bool defaulted = false;
  // Whether a change has moved its router off the array this routing walks:
  // from then on, the router's changes edit their array in place.
  bool walks_retired = false;
};

// How deep destinations may nest routings of their own, of any router.
constexpr std::size_t max_depth = 4;

// The index of no twin.
constexpr std::size_t no_twin = static_cast<std::size_t>(-1);

// A change of the pair's, with its operands: `twin` is the destination it
// names, or the one it registers.
struct twin_op {
  enum class kind {
    none,
    add,
    add_tracked,
    set_default,
    remove,
    remove_default,
    priority,
    clear,
    block,
    unblock,
    disconnect,
    remove_expired
  };
  kind what = kind::none;
  way_in way = way_in::lvalue;
  std::uint32_t priority = 0;
  std::size_t twin = 0;
  std::size_t owner_slot = 0;  // for add_tracked
  bool waits = false;          // for disconnect: disconnect_and_wait()
};

// What a change answered (true for clear and a registration), and what its
// router, or batch, held right after it: how many destinations, and
// whether the one the change names is one of them.
struct op_result {
  bool answer = false;
  std::size_t size = 0;
  bool holds = false;
  std::size_t removed = 0;  // what remove_expired answered
  bool operator==(const op_result&) const = default;
};

// A trying order of the pair, by twin: each destination with its priority,
// and the default.
struct twin_order {
  std::vector<std::pair<std::size_t, std::uint32_t>> handles;
  std::optional<std::size_t> fallback;
};

// An offer the pair's router made: to which twin, which record of the
// routing's range, the clone offered it, the shared_router's side of what
// the destination did meanwhile to the pair, and its answer.
struct twin_offer {
  std::size_t twin = 0;
  std::size_t record = 0;
  const routekit::destination<int>* dest = nullptr;
  std::vector<std::function<void()>> inside;
  bool answer = false;
};

// A routing of the pair in progress: the offers the router makes, being
// recorded, or those the shared_router must make, the next of which is
// `next`; and the records it routes, where the last offered clone is.
struct twin_routing {
  std::shared_ptr<std::vector<twin_offer>> offers;
  const int* first = nullptr;
  const int* last = nullptr;
  std::size_t next = 0;
  const routekit::destination<int>* offered = nullptr;
};

// What a batch throws when the input says it gives up.
struct abandoned {};

// One input's two routers, of either order, the handles and registrations
// the user holds, and the model of all of them, with an operation per kind
// of input. Operations act on one router at a time, the current one, which
// an operation of its own switches. The pair, a router and a shared_router
// of the same order, has operations of its own.
template <class Order>
class session {
  using router = routekit::router<int, Order>;
  using handle = typename router::destination_handle;
  using registration = routekit::scoped_registration<router, routekit::destination<int>>;
  using shared_router = routekit::shared_router<int, Order>;
  using editor = typename shared_router::editor;
  using view = typename shared_router::state_view;

 public:
  session(world& w, reader& in) : w_(w), in_(in) {
    for (model_router& m : expected_routers_) {
      m.strict = std::is_same_v<Order, routekit::priority_order>;
    }
    for (std::optional<router>& r : routers_) r.emplace();
    known_.push_back(&stranger_);
    known_.push_back(nullptr);
    twin_router_.emplace();
    shared_.emplace();
    twin_of_.fill(no_twin);
    w_.clone_at[max_ids - 1] = &stranger_;
    twins_.push_back({max_ids - 1, max_ids - 1});
    twins_.push_back({no_id, no_id});
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() = default;

  // Runs the operation the next byte names, with its operands from the
  // bytes after it, then compares routers and model.
  void step() {
    const std::uint8_t op = in_.byte();
    switch (op % 32) {
      case 0:
      case 1:
        register_one(false);
        break;
      case 2:
        register_one(true);
        break;
      case 3:
        remove(known_[in_.below(known_.size())]);
        break;
      case 4:
        remove_default();
        break;
      case 5: {
        const std::size_t slot = in_.below(pool_.size());
        copy_out(slot, in_.byte());
        break;
      }
      case 6: {
        const std::size_t from = in_.below(pool_.size());
        copy_among(from, in_.below(pool_.size()));
        break;
      }
      case 7:
        destroy(in_.below(pool_.size()));
        break;
      case 8:
        let_go(in_.below(pool_.size()));
        break;
      case 9: {
        const std::size_t slot = in_.below(pool_.size());
        own_null(slot, priority(in_));
        break;
      }
      case 10: {
        const auto* target = known_[in_.below(known_.size())];
        set_priority(target, priority(in_));
        break;
      }
      case 11:
        clear();
        break;
      case 12:
        at_ = routers - 1 - at_;
        break;
      case 13:
        move_router(in_.byte());
        break;
      case 14:
        register_scoped(in_.below(registrations_.size()));
        break;
      case 15: {
        const std::size_t from = in_.below(registrations_.size());
        move_registration(from, in_.byte());
        break;
      }
      case 16:
        release_registration(in_.below(registrations_.size()));
        break;
      case 17:
        reset_registration(in_.below(registrations_.size()));
        break;
      case 18:
        let_go_registration(in_.below(registrations_.size()));
        break;
      case 19: {
        const std::uint8_t seed = in_.byte();
        if ((seed & 1U) != 0) {
          register_crowd(seed);
        } else {
          remove_crowd(seed);
        }
        break;
      }
      case 20:
        twin_owner(in_.byte());
        break;
      case 21: {
        const std::uint8_t how = in_.byte();
        if ((how & 1U) != 0) {
          remove_expired();
        } else {
          twin_block(static_cast<std::uint8_t>(how >> 1U));
        }
        break;
      }
      case 22:
        block(known_[in_.below(known_.size())]);
        break;
      case 23:
        unblock(known_[in_.below(known_.size())]);
        break;
      case 24:
        register_tracked();
        break;
      case 25:
        let_go_owner(in_.below(owners_.size()));
        break;
      case 26:
        twin_change(false);
        break;
      case 27:
        twin_change(true);
        break;
      case 28:
      case 29:
        twin_route();
        break;
      case 30:
        twin_view();
        break;
      case 31:
        twin_wait();
        break;
      default:
        route();
        break;
    }
    check();
  }

  // A destination `id` is offered `record`: checks that the routing rules
  // of the router offering it allow it, runs up to three operations from
  // the input meanwhile, and returns its answer: bit id % 8 of the record.
  // The pair's destinations record their offers, or replay them.
  bool offered(std::size_t id, const int& record) {
    if (const std::size_t t = twin_of_[id]; t != no_twin) {
      return twins_[t].in_router == id ? recorded_offer(t, id, record) : replayed_offer(id, record);
    }
    FUZZ_CHECK(!routings_.empty());
    end_records_before(record);
    // The clones, at every offer too: one removed while an earlier record of
    // a range was routed went when that routing ended, before this began.
    check_clones();
    const std::size_t level = routings_.size() - 1;
    model_routing& routing = routings_[level];
    const bool as_default = is_default_[id];
    int offered_group = -1;
    if (as_default) {
      FUZZ_CHECK(!more(routing));
      FUZZ_CHECK(!routing.default_changed && routing.fallback >= 0);
      offered_group = routing.fallback;
      routing.defaulted = true;
    } else {
      FUZZ_CHECK(more(routing));
      offered_group = routing.snapshot[routing.next];
      ++routing.next;
    }
    FUZZ_CHECK(expected_.of(offered_group).id == id);
    // A tracked destination's owner is kept alive for the whole call, even
    // if the user lets go of it meanwhile.
    const int locked = expected_.of(offered_group).owned_by;
    if (locked >= 0) ++expected_owners_[static_cast<std::size_t>(locked)].locks;
    // What the destination does starts on the router offering the record,
    // the current one; a switch it makes lasts until it returns.
    const std::size_t at = at_;
    if (depth() <= max_depth) {
      for (std::size_t n = in_.below(4); n > 0 && !in_.done(); --n) step();
    }
    at_ = at;
    if (locked >= 0) --expected_owners_[static_cast<std::size_t>(locked)].locks;
    const bool answer = ((record >> (id % 8)) & 1) != 0;
    if (answer && !as_default) routings_[level].taker = offered_group;
    return answer;
  }

  // Lets the registrations go, then releases the pool, the routers and the
  // owners, and returns how many ids were given out.
  std::size_t finish() {
    for (auto& slot : registrations_) slot.reset();
    for (auto& slot : pool_) slot.reset();
    for (auto& r : routers_) r.reset();
    for (auto& o : owners_) o.reset();
    twin_owners_router_ = {};
    twin_owners_shared_ = {};
    held_.reset();
    shared_.reset();
    twin_router_.reset();
    // Scoped blocks that outlive their router end as nothing.
    for (auto& block : router_blocks_) block.reset();
    for (auto& block : shared_blocks_) block.reset();
    return ids_;
  }

 private:
  // How many routings are in progress: the model's, and the pair's
  // router's.
  std::size_t depth() const { return routings_.size() + recording_.size(); }

  // Whether router `r` routes: some routing in progress is its.
  bool routes(std::size_t r) const {
    return std::any_of(routings_.begin(), routings_.end(),
                       [r](const model_routing& routing) { return routing.router == r; });
  }

  // Whether a change of router `r` would move it off its array, to a copy:
  // when some routing of it walks the array, which is not empty. The copy
  // costs the change three allocations.
  bool walks_live(std::size_t r) const {
    return !expected_routers_[r].heap.empty() &&
           std::any_of(routings_.begin(), routings_.end(), [r](const model_routing& routing) {
             return routing.router == r && !routing.walks_retired;
           });
  }

  // Router `r`'s array is about to be edited: if a routing walks it, the
  // edit goes to a copy, and every routing of `r` walks a retired array.
  void edited(std::size_t r) {
    if (!walks_live(r)) return;
    for (model_routing& routing : routings_) {
      if (routing.router == r) routing.walks_retired = true;
    }
  }

  // Whether the destination of group `g` is offered records: untracked, or
  // tracked to an owner that the user, or a call to one of its destinations
  // in progress, keeps alive.
  bool owner_alive(const group& g) const {
    if (!g.tracked) return true;
    if (g.owned_by < 0) return false;
    const model_owner& o = expected_owners_[static_cast<std::size_t>(g.owned_by)];
    return o.held || o.locks > 0;
  }

  // Skips what was removed since the start of `routing`, and the tracked
  // destinations whose owner has died, which the routing finds dead (each
  // once) for its router's next change; says whether anything is left.
  bool more(model_routing& routing) {
    for (; routing.next < routing.snapshot.size(); ++routing.next) {
      const int g = routing.snapshot[routing.next];
      if (std::find(routing.removed.begin(), routing.removed.end(), g) != routing.removed.end()) {
        continue;
      }
      group& met = expected_.of(g);
      if (owner_alive(met)) return true;
      if (!met.found_dead) {
        met.found_dead = true;
        expected_routers_[routing.router].dead.push_back(g);
      }
    }
    return false;
  }

  // The model's side of the reap that starts every change of router `r` but
  // clear: the destinations found dead since its last change are removed,
  // the last found first, as remove_destination removes them. Inside a
  // routing that walks the array, the first removal from the array moves
  // the router to a copy (three allocations); when the k-th of those fails,
  // the change fails there, and the ones not removed yet stay found dead,
  // in the same order, for the next change: a failed change leaves the
  // router as it was. Returns false then; otherwise leaves in `k` what
  // counts the change's own allocations.
  bool reap(std::size_t r, long& k) {
    std::vector<int> found;
    found.swap(expected_routers_[r].dead);
    for (; !found.empty(); found.pop_back()) {
      const routekit::destination<int>* const clone = expected_.of(found.back()).dest;
      const model_router& m = expected_routers_[r];
      if (m.find(expected_, clone) < m.heap.size() && walks_live(r) && k > 0) {
        if (k <= 3) {
          expected_routers_[r].dead = std::move(found);
          return false;
        }
        k -= 3;
      }
      removed(r, clone);
    }
    return true;
  }

  // What router `r` says of `target`, a pointer it may hold: whether it
  // holds it, blocked or not, where, and that a connection to it is live.
  void check_target(std::size_t r, const routekit::destination<int>* target) const {
    const router& live = *routers_[r];
    const model_router& m = expected_routers_[r];
    const std::size_t i = m.find(expected_, target);
    const std::size_t b = m.find_blocked(expected_, target);
    const bool held = i < m.heap.size() || b < m.blocked.size();
    FUZZ_CHECK(live.contains(target) == held);
    FUZZ_CHECK(live.blocked(target) == (b < m.blocked.size()));
    FUZZ_CHECK(live.connection_for(target).connected() == held);
    const handle* const found = live.find(target);
    if (i < m.heap.size()) {
      FUZZ_CHECK(found == &live.handles()[i]);
    } else if (b < m.blocked.size()) {
      FUZZ_CHECK(found != nullptr && found->dest == target);
      check_handle(*found, m.blocked[b], expected_);
    } else {
      FUZZ_CHECK(found == nullptr);
    }
  }

  // Compares both routers, the pool and the registrations with the model,
  // which clones are alive with the shares of them, and which owners are
  // alive with the user's and the calls' hold on them.
  void check() const {
    for (std::size_t r = 0; r < routers; ++r) {
      const router& live = *routers_[r];
      const model_router& m = expected_routers_[r];
      FUZZ_CHECK(live.size() == m.heap.size());
      for (std::size_t i = 0; i < live.size(); ++i) {
        check_handle(live.handles()[i], m.heap[i], expected_);
        FUZZ_CHECK(live.find(live.handles()[i].dest) == &live.handles()[i]);
        FUZZ_CHECK(!live.blocked(live.handles()[i].dest));
      }
      for (const model_handle& h : m.blocked) check_target(r, expected_.of(h.group).dest);
      FUZZ_CHECK((live.default_handle() != nullptr) == m.fallback.has_value());
      if (m.fallback) check_handle(*live.default_handle(), *m.fallback, expected_);
    }
    for (std::size_t n = 0; n < expected_owners_.size(); ++n) {
      const model_owner& o = expected_owners_[n];
      FUZZ_CHECK(w_.owners_died[n] == (o.held || o.locks > 0 ? 0 : 1));
    }
    for (std::size_t s = 0; s < pool_.size(); ++s) {
      FUZZ_CHECK(pool_[s].has_value() == expected_.pool[s].has_value());
      if (pool_[s]) check_handle(*pool_[s], *expected_.pool[s], expected_);
    }
    for (std::size_t s = 0; s < registrations_.size(); ++s) {
      FUZZ_CHECK(registrations_[s].has_value() == expected_.registrations[s].has_value());
      if (registrations_[s]) {
        FUZZ_CHECK(registrations_[s]->get() == expected_.clone_of(*expected_.registrations[s]));
      }
    }
    check_clones();
    check_twins();
  }

  // A clone lives exactly as long as some handle shares it, or, once its
  // router's routings have kept it, until the outermost of them ends. (A
  // clone whose registration failed has no group; the end of the input
  // finds it if it lives on.)
  void check_clones() const {
    for (const group& g : expected_.groups) {
      if (g.id == no_id) continue;
      const int alive = w_.clones_alive[g.id];
      const int shared = g.handles > 0 ? 1 : 0;
      FUZZ_CHECK(alive >= shared && alive <= (g.kept_by != no_router ? 1 : shared));
    }
  }

  // A routing of router `r` starts on the record at `record`, part of a
  // range that ends at `last`. What the router holds now is what its
  // routings may keep until the outermost of them ends.
  void begin_record(std::size_t r, const int* record, const int* last) {
    model_routing started;
    started.router = r;
    started.record = record;
    started.last = last;
    const model_router& m = expected_routers_[r];
    for (const model_handle& h : m.heap) {
      started.snapshot.push_back(h.group);
      expected_.of(h.group).kept_by = r;
    }
    if (m.fallback) {
      started.fallback = m.fallback->group;
      expected_.of(m.fallback->group).kept_by = r;
    }
    routings_.push_back(std::move(started));
  }

  // The innermost routing has ended: checks that its record went where the
  // rules say, and returns it. If it was the outermost routing of its
  // router, what that router's routings kept is gone now.
  model_routing end_record() {
    model_routing done = std::move(routings_.back());
    routings_.pop_back();
    if (done.taker < 0) {
      FUZZ_CHECK(!more(done));
      // The default, once offered, may have changed itself since.
      if (!done.defaulted) FUZZ_CHECK(done.fallback < 0 || done.default_changed);
    } else {
      FUZZ_CHECK(!done.defaulted);
    }
    if (!routes(done.router)) {
      for (group& g : expected_.groups) {
        if (g.kept_by == done.router) g.kept_by = no_router;
      }
    }
    return done;
  }

  // An offer of `record`, a later record of the range being routed: the
  // routings of the records before it have ended, those of any in between
  // without an offer to anyone.
  void end_records_before(const int& record) {
    while (routings_.back().record != &record) {
      const model_routing& routing = routings_.back();
      const std::less<> before;
      FUZZ_CHECK(before(routing.record, &record) && before(&record, routing.last));
      const std::size_t r = routing.router;
      const int* const next = routing.record + 1;
      const int* const last = routing.last;
      static_cast<void>(end_record());
      begin_record(r, next, last);
    }
  }

  // The model's side of an add or an install that gave `clone`.
  void installed(std::size_t r, routekit::destination<int>* clone, std::size_t id, bool as_default,
                 std::uint32_t p) {
    known_.push_back(clone);
    const int g = expected_.new_group(clone, id);
    if (routes(r)) expected_.of(g).kept_by = r;
    model_router& m = expected_routers_[r];
    if (as_default) {
      if (m.fallback) expected_.release(*m.fallback);
      m.fallback = model_handle{g, 0};
      default_changed(r);
    } else {
      edited(r);
      m.push({g, p});
    }
  }

  // Adds a destination or installs a default, in any way in, perhaps with
  // one of its first seven allocations failing; a failed one must change
  // nothing.
  void register_one(bool failing) {
    const bool as_default = (in_.byte() & 1) != 0;
    const auto way = static_cast<way_in>(in_.below(4));
    const std::uint32_t p = priority(in_);
    const long k = failing ? static_cast<long>(in_.below(7)) + 1 : 0;
    if (ids_ == max_ids - 1) return;
    const std::size_t id = ids_++;
    is_default_[id] = as_default;
    const std::size_t r = at_;
    auto* const clone = register_with(*routers_[r], as_default, way, id, p, k);
    long left = k;
    if (!reap(r, left)) {
      FUZZ_CHECK(clone == nullptr);
    } else if (clone != nullptr) {
      installed(r, clone, id, as_default, p);
    }
  }

  // Registers dozens of destinations at once, in every way in, with a few
  // priorities: enough for a router to pass the size beyond which it finds
  // clones through an index, without an input byte for each.
  // The router stays within a few of the threshold (64), so that checking
  // it against the model after every operation stays cheap.
  void register_crowd(std::uint8_t seed) {
    const std::size_t r = at_;
    const model_router& m = expected_routers_[r];
    const std::size_t held = m.heap.size() + m.blocked.size();
    const std::size_t n = std::min<std::size_t>(48 + seed % 32, held < 72 ? 72 - held : 0);
    for (std::size_t i = 0; i != n && ids_ != max_ids - 1; ++i) {
      const std::size_t id = ids_++;
      is_default_[id] = false;
      const auto p = static_cast<std::uint32_t>((seed + 5 * i) % 7);
      auto* const clone = register_with(*routers_[r], false, static_cast<way_in>(i % 4), id, p, 0);
      long none = 0;
      if (!reap(r, none)) {
        FUZZ_CHECK(clone == nullptr);
      } else if (clone != nullptr) {
        installed(r, clone, id, false, p);
      }
    }
  }

  // Removes dozens of the destinations made so far, newest first: enough
  // for a router to fall back to the size down to which it keeps its index.
  void remove_crowd(std::uint8_t seed) {
    std::size_t n = 40 + seed % 32;
    for (std::size_t i = known_.size(); i-- != 0 && n != 0; --n) remove(known_[i], 0);
  }

  // Adds a tracked destination, tied to the owner in a slot of the owners'
  // table (a fresh one, if the input says so; a null one, if the slot is
  // empty), in any way in, perhaps with one of its first seven allocations
  // failing.
  void register_tracked() {
    const std::uint8_t how = in_.byte();
    const std::size_t slot = in_.below(owners_.size());
    const std::uint32_t p = priority(in_);
    const long k = (how & 8) != 0 ? static_cast<long>(in_.below(7)) + 1 : 0;
    if (ids_ == max_ids - 1) return;
    if ((how & 1) != 0 && expected_owners_.size() < max_owners) {
      let_go_owner(slot);
      owners_[slot] = std::make_shared<owner>(expected_owners_.size());
      expected_owners_.push_back({true, 0});
    }
    const std::size_t id = ids_++;
    const std::size_t r = at_;
    auto* const clone = register_with(*routers_[r], false, static_cast<way_in>((how >> 1U) % 4), id,
                                      p, k, &owners_[slot]);
    long left = k;
    if (!reap(r, left) || clone == nullptr) return;
    installed(r, clone, id, false, p);
    group& added = expected_.groups.back();
    added.tracked = true;
    added.owned_by = owners_[slot] ? static_cast<int>(owners_[slot]->number()) : -1;
  }

  // The user lets go of the owner in a slot, which dies unless a call to one
  // of its destinations is in progress: then it dies when the last of those
  // returns.
  void let_go_owner(std::size_t slot) {
    if (!owners_[slot]) return;
    expected_owners_[owners_[slot]->number()].held = false;
    owners_[slot].reset();
  }

  // The next byte may arm an allocation failure for a change that
  // allocates only inside a routing: returns the k to arm (0: none).
  long failure_for_change() { return static_cast<long>(in_.below(8)) / 2; }

  // Runs `change` of router `r` with the k-th allocation failing, and
  // applies the reap it starts with (unless `reaps` is false) to the model;
  // returns false when it failed, which only a change made inside a routing
  // of `r`, or one that `may_allocate` says may need memory anyway, may do.
  // The other changes must allocate nothing at all outside the routings of
  // their router, even while the other router routes.
  template <class Change>
  bool with_failure(std::size_t r, long k, Change change, bool reaps = true,
                    bool may_allocate = false) {
    bool failed = false;
    bool allocated = false;
    {
      const routekit_test::failure_armed armed(k);
      try {
        change();
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      allocated = !routekit_test::allocation_failure_armed();
    }
    long left = k;
    if (reaps && !reap(r, left)) {
      FUZZ_CHECK(failed);
      return false;
    }
    if (failed) {
      FUZZ_CHECK(left > 0 && (routes(r) || may_allocate));
      return false;
    }
    if (k > 0 && !routes(r) && !may_allocate) FUZZ_CHECK(!allocated);
    return true;
  }

  void removed_from_routings(std::size_t r, int g) {
    for (model_routing& routing : routings_) {
      if (routing.router == r) routing.removed.push_back(g);
    }
  }

  void default_changed(std::size_t r) {
    for (model_routing& routing : routings_) {
      if (routing.router == r) routing.default_changed = true;
    }
  }

  // Removes from router `r`, by a pointer it holds, or the model, unless the
  // pointer is held no longer. A blocked one leaves the array as it is.
  void removed(std::size_t r, const routekit::destination<int>* target) {
    model_router& m = expected_routers_[r];
    const std::size_t i = m.find(expected_, target);
    if (i < m.heap.size()) {
      edited(r);
      removed_from_routings(r, m.remove_at(expected_, i));
      return;
    }
    const std::size_t b = m.find_blocked(expected_, target);
    if (b == m.blocked.size()) return;
    expected_.release(m.blocked[b]);
    m.blocked.erase(m.blocked.begin() + static_cast<std::ptrdiff_t>(b));
  }

  // Removes by a pointer that is held, blocked, held by the other router,
  // unknown, null or already removed. One the reap that comes first removes
  // was held when the call began, so it counts as removed.
  void remove(const routekit::destination<int>* target) { remove(target, failure_for_change()); }

  // Removes `target` with the k-th allocation failing (none when k is 0).
  void remove(const routekit::destination<int>* target, long k) {
    const std::size_t r = at_;
    const bool held = expected_routers_[r].holds(expected_, target);
    bool removed_one = false;
    if (!with_failure(r, k, [&] { removed_one = routers_[r]->remove_destination(target); })) {
      return;
    }
    FUZZ_CHECK(removed_one == held);
    removed(r, target);
    check_target(r, target);
  }

  // Blocks a pointer the current router may hold, blocked or not. The
  // blocked list may have to grow, which allocates even outside a routing.
  void block(const routekit::destination<int>* target) {
    const std::size_t r = at_;
    const bool grows = expected_routers_[r].blocked.size() >= expected_routers_[r].blocked_room;
    bool blocked_one = false;
    const auto change = [&] { blocked_one = routers_[r]->block(target); };
    if (!with_failure(r, failure_for_change(), change, true, grows)) return;
    model_router& m = expected_routers_[r];
    const std::size_t i = m.find(expected_, target);
    FUZZ_CHECK(blocked_one == (i < m.heap.size()));
    if (blocked_one) {
      // It leaves the array as a removal would, and is offered nothing
      // more, but keeps its share.
      edited(r);
      const model_handle parked = m.take_at(i);
      m.blocked.push_back(parked);
      m.blocked_room = std::max(m.blocked_room, m.blocked.size());
      removed_from_routings(r, parked.group);
    }
    check_target(r, target);
  }

  // Unblocks a pointer the current router may hold, blocked or not: it goes
  // back as an addition would place it, which may grow the array even
  // outside a routing.
  void unblock(const routekit::destination<int>* target) {
    const std::size_t r = at_;
    const bool parked =
        expected_routers_[r].find_blocked(expected_, target) < expected_routers_[r].blocked.size();
    bool unblocked = false;
    const auto change = [&] { unblocked = routers_[r]->unblock(target); };
    if (!with_failure(r, failure_for_change(), change, true, parked)) return;
    model_router& m = expected_routers_[r];
    const std::size_t b = m.find_blocked(expected_, target);
    FUZZ_CHECK(unblocked == (b < m.blocked.size()));
    if (unblocked) {
      // Offered records from the next one: not in the snapshots of the
      // routings in progress; but in the array, which they may keep.
      edited(r);
      const model_handle back = m.blocked[b];
      m.blocked.erase(m.blocked.begin() + static_cast<std::ptrdiff_t>(b));
      m.push(back);
      if (routes(r)) expected_.of(back.group).kept_by = r;
    }
    check_target(r, target);
  }

  // Marks, in the model, the tracked destinations of router `r` whose owner
  // has died and that nothing marked yet, as remove_expired does: the
  // blocked ones and then the array, each from its end, so that the reap,
  // which takes the last found first, removes them in storage order, the
  // blocked ones last.
  void mark_expired(std::size_t r) {
    model_router& m = expected_routers_[r];
    const auto mark = [&](const model_handle& h) {
      group& g = expected_.of(h.group);
      if (!g.tracked || owner_alive(g) || g.found_dead) return;
      g.found_dead = true;
      m.dead.push_back(h.group);
    };
    for (std::size_t i = m.blocked.size(); i-- != 0;) mark(m.blocked[i]);
    for (std::size_t i = m.heap.size(); i-- != 0;) mark(m.heap[i]);
  }

  // remove_expired on the current router, perhaps with an allocation
  // failing: the reap of those found dead, then of the others whose owner
  // has died, marked as a routing meeting them would. Only a removal inside
  // a routing may fail, and then the ones not removed stay found dead, for
  // the next change; outside a routing it allocates nothing at all. It
  // answers how many it removed.
  void remove_expired() {
    const std::size_t r = at_;
    const long k = failure_for_change();
    const model_router& m = expected_routers_[r];
    const std::size_t held = m.heap.size() + m.blocked.size();
    std::size_t answer = 0;
    bool failed = false;
    bool allocated = false;
    {
      const routekit_test::failure_armed armed(k);
      try {
        answer = routers_[r]->remove_expired();
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      allocated = !routekit_test::allocation_failure_armed();
    }
    long left = k;
    if (!reap(r, left)) {
      FUZZ_CHECK(failed);
      return;
    }
    mark_expired(r);
    if (!reap(r, left)) {
      FUZZ_CHECK(failed);
      return;
    }
    FUZZ_CHECK(!failed);
    FUZZ_CHECK(answer == held - (m.heap.size() + m.blocked.size()));
    if (k > 0 && !routes(r)) FUZZ_CHECK(!allocated);
  }

  void remove_default() {
    const std::size_t r = at_;
    bool removed_one = false;
    if (!with_failure(r, failure_for_change(),
                      [&] { removed_one = routers_[r]->remove_default_destination(); })) {
      return;
    }
    model_router& m = expected_routers_[r];
    FUZZ_CHECK(removed_one == m.fallback.has_value());
    if (m.fallback) {
      expected_.release(*m.fallback);
      default_changed(r);
    }
    m.fallback.reset();
  }

  void set_priority(const routekit::destination<int>* target, std::uint32_t p) {
    const std::size_t r = at_;
    bool known = false;
    if (!with_failure(r, failure_for_change(),
                      [&] { known = routers_[r]->set_priority(target, p); })) {
      return;
    }
    model_router& m = expected_routers_[r];
    if (const std::size_t i = m.find(expected_, target); i < m.heap.size()) {
      if (m.heap[i].priority != p) edited(r);
    }
    FUZZ_CHECK(known == m.set_priority(expected_, target, p));
    check_target(r, target);
  }

  // Clears the current router, without reaping first: what was found dead
  // goes with the rest.
  void clear() {
    const std::size_t r = at_;
    const auto change = [&] { routers_[r]->clear(); };
    if (!with_failure(r, failure_for_change(), change, false)) return;
    model_router& m = expected_routers_[r];
    edited(r);
    if (m.fallback) default_changed(r);
    for (const model_handle& h : m.heap) removed_from_routings(r, h.group);
    m.release_all(expected_);
    // The router lets go of its token too: the registrations made before
    // name nothing any more, so ending one is no attempt to change it.
    for (std::optional<model_registration>& reg : expected_.registrations) {
      if (reg && reg->router == r) reg->router = no_router;
    }
  }

  // Copies one of the router's handles (or its default) into a pool slot.
  void copy_out(std::size_t slot, std::uint8_t which) {
    const router& live = *routers_[at_];
    const model_router& m = expected_routers_[at_];
    if (!m.heap.empty()) {
      const std::size_t k = which % m.heap.size();
      copy_into(slot, live.handles()[k], m.heap[k]);
    } else if (m.fallback) {
      copy_into(slot, *live.default_handle(), *m.fallback);
    }
  }

  // Copy-constructs or copy-assigns one pool handle from another, itself
  // included, emptied ones too.
  void copy_among(std::size_t from, std::size_t to) {
    if (!pool_[from]) return;
    if (from == to) {
      handle& self = *pool_[to];
      *pool_[to] = self;
      return;
    }
    copy_into(to, *pool_[from], *expected_.pool[from]);
  }

  // Copy-constructs into an empty slot, copy-assigns into a full one.
  void copy_into(std::size_t slot, const handle& source, model_handle m) {
    if (pool_[slot]) {
      *pool_[slot] = source;
      expected_.share(m);
      expected_.release(*expected_.pool[slot]);
    } else {
      pool_[slot].emplace(source);
      expected_.share(m);
    }
    expected_.pool[slot] = m;
  }

  // destroy() on a pool handle, perhaps one already emptied.
  void destroy(std::size_t slot) {
    if (!pool_[slot]) return;
    pool_[slot]->destroy();
    expected_.release(*expected_.pool[slot]);
    expected_.pool[slot] = model_handle{};
  }

  // A pool handle goes out of scope.
  void let_go(std::size_t slot) {
    pool_[slot].reset();
    if (expected_.pool[slot]) expected_.release(*expected_.pool[slot]);
    expected_.pool[slot].reset();
  }

  // A handle of the user's own, with a null destination.
  void own_null(std::size_t slot, std::uint32_t p) {
    if (expected_.pool[slot]) expected_.release(*expected_.pool[slot]);
    pool_[slot].emplace(nullptr, p);
    expected_.pool[slot] = model_handle{expected_.new_group(nullptr, no_id), p};
  }

  // Moves the current router into the other one, or out and back into its
  // own place, by move construction or move assignment, as `how` says;
  // neither allocates. Only while neither router involved routes: moving a
  // router while it routes is forbidden.
  void move_router(std::uint8_t how) {
    const std::size_t from = at_;
    const std::size_t to = (how & 1) != 0 ? routers - 1 - from : from;
    const bool assign = (how & 2) != 0;
    if (routes(from) || routes(to)) return;
    {
      const routekit_test::failure_armed armed(1);
      if (assign) {
        // Into itself, it changes nothing.
        *routers_[to] = std::move(*routers_[from]);
      } else if (from == to) {
        router moved(std::move(*routers_[from]));
        FUZZ_CHECK(routers_[from]->empty() && routers_[from]->default_handle() == nullptr);
        routers_[from].emplace(std::move(moved));
      } else {
        // The router there before goes first, as a destructor releases it.
        routers_[to].emplace(std::move(*routers_[from]));
      }
      FUZZ_CHECK(routekit_test::allocation_failure_armed());
    }
    if (from == to) return;
    model_router& source = expected_routers_[from];
    model_router& target = expected_routers_[to];
    target.release_all(expected_);
    target.heap.swap(source.heap);
    target.fallback = std::exchange(source.fallback, std::nullopt);
    target.blocked.swap(source.blocked);
    target.dead.swap(source.dead);
    target.blocked_room = std::exchange(source.blocked_room, 0);
    // The registrations follow the destinations; those of the router
    // released name none any more.
    for (std::optional<model_registration>& reg : expected_.registrations) {
      if (!reg) continue;
      if (reg->router == to) {
        reg->router = no_router;
      } else if (reg->router == from) {
        reg->router = to;
      }
    }
  }

  // Whether ending `reg` is an attempt to change its router, which reaps
  // first: while it names a clone and the router's token still names it,
  // whether or not the router holds that clone any more.
  static bool changes_router(const model_registration& reg) {
    return reg.group >= 0 && reg.router != no_router;
  }

  // Whether ending `reg` removes its clone: while its router holds the
  // clone, blocked or not.
  bool removes(const model_registration& reg) const {
    return changes_router(reg) &&
           expected_routers_[reg.router].holds(expected_, expected_.of(reg.group).dest);
  }

  // The model's side of a registration's reset, or of its destructor:
  // removes the clone from the registration's router, after the reap (the
  // reap alone when the clone was removed already), and lets go of the
  // share. `reaped` when the reap has been applied already.
  void reset_model(model_registration& reg, bool reaped = false) {
    if (reg.group < 0) return;
    if (removes(reg)) {
      long none = 0;
      if (!reaped) reap(reg.router, none);
      removed(reg.router, expected_.of(reg.group).dest);
    } else if (changes_router(reg) && !reaped) {
      // Its clone is gone already, but ending it is still an attempt to
      // change the router, which reaps first.
      long none = 0;
      reap(reg.router, none);
    }
    expected_.release(model_handle{reg.group, 0});
    reg.group = -1;
  }

  // A registration in a slot goes out of scope.
  void let_go_registration(std::size_t slot) {
    registrations_[slot].reset();
    if (expected_.registrations[slot]) reset_model(*expected_.registrations[slot]);
    expected_.registrations[slot].reset();
  }

  // Puts a registration in a slot, ending the one there before: of a
  // destination added for it, or of a pointer the current router may hold,
  // blocked or not (the other's, or one removed, make an empty registration).
  void register_scoped(std::size_t slot) {
    const std::size_t r = at_;
    routekit::destination<int>* clone = nullptr;
    if ((in_.byte() & 1) != 0) {
      clone = known_[in_.below(known_.size())];
    } else {
      const auto way = static_cast<way_in>(in_.below(4));
      const std::uint32_t p = priority(in_);
      if (ids_ == max_ids - 1) return;
      const std::size_t id = ids_++;
      clone = register_with(*routers_[r], false, way, id, p, 0);
      long none = 0;
      reap(r, none);  // what the addition did first
      installed(r, clone, id, false, p);
    }
    let_go_registration(slot);
    registrations_[slot].emplace(*routers_[r], clone);
    model_registration reg{r, -1};
    const model_router& m = expected_routers_[r];
    if (const std::size_t i = m.find(expected_, clone); i < m.heap.size()) {
      reg.group = m.heap[i].group;
    } else if (const std::size_t b = m.find_blocked(expected_, clone); b < m.blocked.size()) {
      reg.group = m.blocked[b].group;
    }
    expected_.share(model_handle{reg.group, 0});
    expected_.registrations[slot] = reg;
  }

  // Moves the registration in slot `from` (an empty one, if there is none)
  // into the slot `how` names: constructing one there, in place of the one
  // there before, or assigning to the one there (itself included); to its
  // own slot, constructing moves it into one that goes out of scope at once.
  void move_registration(std::size_t from, std::uint8_t how) {
    const std::size_t to = how % registrations_.size();
    const bool assign = (how & 4) != 0;
    if (!registrations_[from]) {
      registrations_[from].emplace();
      expected_.registrations[from] = model_registration{};
    }
    model_registration moved = *expected_.registrations[from];
    if (assign) {
      if (!registrations_[to]) {
        registrations_[to].emplace();
        expected_.registrations[to] = model_registration{};
      }
      *registrations_[to] = std::move(*registrations_[from]);
      if (from == to) return;
      reset_model(*expected_.registrations[to]);
    } else if (from == to) {
      { const registration gone(std::move(*registrations_[from])); }
      reset_model(moved);
      expected_.registrations[from]->group = -1;
      return;
    } else {
      registrations_[to].emplace(std::move(*registrations_[from]));
      if (expected_.registrations[to]) reset_model(*expected_.registrations[to]);
    }
    expected_.registrations[to] = moved;
    expected_.registrations[from]->group = -1;
  }

  // release() on a registration: the clone stays registered.
  void release_registration(std::size_t slot) {
    if (!registrations_[slot]) return;
    const routekit::destination<int>* const clone = registrations_[slot]->release();
    model_registration& reg = *expected_.registrations[slot];
    FUZZ_CHECK(clone == expected_.clone_of(reg));
    expected_.release(model_handle{reg.group, 0});
    reg.group = -1;
  }

  // reset() on a registration, which may fail inside a routing of its
  // router and must then leave the registration as it was.
  void reset_registration(std::size_t slot) {
    if (!registrations_[slot]) return;
    model_registration& reg = *expected_.registrations[slot];
    const auto change = [&] { registrations_[slot]->reset(); };
    if (!with_failure(reg.router, failure_for_change(), change, changes_router(reg))) return;
    reset_model(reg, true);
  }

  // Routes through the current router, as the next byte says: one record by
  // distribute, one by route, whose answer is checked, or a range of one to
  // three. Each record is a byte of the input. Offers are checked as they
  // come (offered()); here the ends of the routings.
  void route() {
    const std::size_t r = at_;
    const std::uint8_t how = in_.byte();
    const std::size_t count = how % 3 == 2 ? 1 + (how / 3) % 3 : 1;
    std::array<int, 3> records{};
    for (std::size_t i = 0; i < count; ++i) records[i] = in_.byte();
    const int* const first = records.data();
    const int* const last = first + count;
    begin_record(r, first, last);
    switch (how % 3) {
      case 0:
        routers_[r]->distribute(first);
        static_cast<void>(end_record());
        break;
      case 1: {
        // The clone that took it, even one that removed itself meanwhile;
        // the default's clone, whatever it answered; or null.
        const routekit::destination<int>* const answer = routers_[r]->route(records[0]);
        const model_routing done = end_record();
        const int went = done.taker >= 0 ? done.taker : done.defaulted ? done.fallback : -1;
        FUZZ_CHECK(answer == (went < 0 ? nullptr : expected_.of(went).dest));
        break;
      }
      default:
        routers_[r]->distribute(first, last);
        // The records after the last one offered to anyone went to no one.
        for (;;) {
          const int* const next = routings_.back().record + 1;
          static_cast<void>(end_record());
          if (next == last) break;
          begin_record(r, next, last);
        }
        break;
    }
  }

  // The clone of a twin's side, while it lives: null for one dead, never
  // made, or the null twin.
  routekit::destination<int>* pointer(std::size_t id) const {
    return id == no_id ? nullptr : w_.clone_at[id];
  }

  // A new twin, with an id for each side.
  std::size_t new_twin(bool as_default) {
    const std::size_t t = twins_.size();
    twins_.push_back({ids_, ids_ + 1});
    for (std::size_t id = ids_; id < ids_ + 2; ++id) {
      twin_of_[id] = t;
      is_default_[id] = as_default;
    }
    ids_ += 2;
    return t;
  }

  // The user gives an owner slot of the pair's a fresh owner, or lets go of
  // the one it holds: each side has its own, so that the shared_router's
  // side changes where the router's routing changed the router's, when
  // its routing replays it.
  void twin_owner(std::uint8_t how) {
    const std::size_t slot = how % twin_owners;
    const bool fresh = (how & 2U) != 0;
    twin_owners_router_[slot] = fresh ? std::make_shared<int>(0) : nullptr;
    mirror([this, slot, fresh] {
      twin_owners_shared_[slot] = fresh ? std::make_shared<int>(0) : nullptr;
    });
  }

  // Reads a change of the pair's: a registration (of a new twin, unless the
  // ids have run out), or a change naming a twin, the stranger or null.
  twin_op read_twin_op() {
    twin_op op;
    const std::uint8_t b = in_.byte();
    switch (b % 11) {
      case 0:
      case 1:
      case 2:
        op.what = b % 11 == 2 ? twin_op::kind::set_default : twin_op::kind::add;
        if (b % 11 == 1 && (b / 11) % 2 == 1) {
          op.what = twin_op::kind::add_tracked;
          op.owner_slot = (b / 22) % twin_owners;
        }
        op.way = static_cast<way_in>(in_.below(4));
        op.priority = priority(in_);
        if (ids_ + 2 >= max_ids) {
          op.what = twin_op::kind::none;
        } else {
          op.twin = new_twin(op.what == twin_op::kind::set_default);
        }
        break;
      case 3:
      case 4:
        op.what = twin_op::kind::remove;
        op.twin = in_.below(twins_.size());
        break;
      case 5:
        op.what = twin_op::kind::remove_default;
        break;
      case 6:
        op.what = twin_op::kind::priority;
        op.twin = in_.below(twins_.size());
        op.priority = priority(in_);
        break;
      case 7:
      case 8:
        op.what = b % 11 == 7 ? twin_op::kind::block : twin_op::kind::unblock;
        op.twin = in_.below(twins_.size());
        break;
      case 9:
        op.what = twin_op::kind::disconnect;
        op.waits = (b / 11) % 2 == 1;
        op.twin = in_.below(twins_.size());
        break;
      default:
        op.what = (b / 11) % 2 == 0 ? twin_op::kind::clear : twin_op::kind::remove_expired;
        break;
    }
    return op;
  }

  static std::size_t size_in(const router& r) { return r.size(); }
  static std::size_t size_in(const shared_router& r) { return r.snapshot().size(); }
  static std::size_t size_in(const editor& batch) { return batch.size(); }
  static bool holds(const router& r, const routekit::destination<int>* clone) {
    return r.contains(clone);
  }
  static bool holds(const shared_router& r, const routekit::destination<int>* clone) {
    return r.connection_for(clone) != routekit::connection{};
  }
  static bool holds(const editor& batch, const routekit::destination<int>* clone) {
    return batch.contains(clone);
  }

  // Makes `op` on one side of the pair, through `changer`: the router, the
  // shared_router or a batch of its. Allocates nothing of its own, so that
  // an allocation failure armed around it hits the shared_router's.
  template <class Changer>
  op_result apply(Changer& changer, const twin_op& op, bool shared_side) {
    const twin& named = twins_[op.twin];
    const std::size_t id = shared_side ? named.in_shared : named.in_router;
    op_result result;
    switch (op.what) {
      case twin_op::kind::add:
      case twin_op::kind::add_tracked:
      case twin_op::kind::set_default:
        w_.clone_at[id] =
            add_by_way(op.way, id, [&](auto&& argument) -> routekit::destination<int>* {
              if (op.what == twin_op::kind::set_default) {
                return changer.set_default_destination(std::forward<decltype(argument)>(argument));
              }
              if (op.what == twin_op::kind::add_tracked) {
                const auto& owners = shared_side ? twin_owners_shared_ : twin_owners_router_;
                return changer.add_tracked_destination(
                    owners[op.owner_slot], std::forward<decltype(argument)>(argument), op.priority);
              }
              return changer.add_destination(std::forward<decltype(argument)>(argument),
                                             op.priority);
            });
        result.answer = w_.clone_at[id] != nullptr;
        break;
      case twin_op::kind::remove:
        result.answer = changer.remove_destination(pointer(id));
        break;
      case twin_op::kind::remove_default:
        result.answer = changer.remove_default_destination();
        break;
      case twin_op::kind::priority:
        result.answer = changer.set_priority(pointer(id), op.priority);
        break;
      case twin_op::kind::clear:
        changer.clear();
        result.answer = true;
        break;
      case twin_op::kind::block:
        result.answer = changer.block(pointer(id));
        break;
      case twin_op::kind::unblock:
        result.answer = changer.unblock(pointer(id));
        break;
      case twin_op::kind::disconnect:
        // Through a connection, made now, where there is one: a batch has
        // none (its router is locked), so it removes what a connection
        // would name, and leaves alone what it would not (an empty
        // connection reaches no router, so it changes nothing).
        // The end that waits (on one thread, for no routing but this
        // thread's own, which it leaves out) must answer and offer alike.
        if constexpr (requires { changer.connection_for(pointer(id)); }) {
          routekit::connection link = changer.connection_for(pointer(id));
          result.answer = op.waits ? link.disconnect_and_wait() : link.disconnect();
        } else {
          result.answer = changer.contains(pointer(id)) && changer.remove_destination(pointer(id));
        }
        break;
      case twin_op::kind::remove_expired:
        result.removed = changer.remove_expired();
        result.answer = result.removed != 0;
        break;
      case twin_op::kind::none:
        break;
    }
    result.size = size_in(changer);
    result.holds = holds(changer, pointer(id));
    return result;
  }

  std::vector<op_result> on_router(const std::vector<twin_op>& ops) {
    std::vector<op_result> results;
    results.reserve(ops.size());
    for (const twin_op& op : ops) results.push_back(apply(*twin_router_, op, false));
    return results;
  }

  // Makes `ops` on the shared_router: the one through its own operation,
  // or all of them as a batch, which gives up before the `abandon`-th; with
  // the `starve`-th allocation failing (0: none). Says what each answered,
  // or nothing if the shared_router threw.
  std::optional<std::vector<op_result>> on_shared(const std::vector<twin_op>& ops, bool batch,
                                                  long starve, std::size_t abandon) {
    std::vector<op_result> results(ops.size());
    try {
      const routekit_test::failure_armed armed(starve);
      if (batch) {
        shared_->modify([&](editor& changes) {
          for (std::size_t i = 0; i < ops.size(); ++i) {
            if (i == abandon) throw abandoned{};
            results[i] = apply(changes, ops[i], true);
          }
        });
      } else {
        results[0] = apply(*shared_, ops[0], true);
      }
    } catch (const std::bad_alloc&) {
      FUZZ_CHECK(starve > 0);
      return std::nullopt;
    } catch (const abandoned&) {
      FUZZ_CHECK(abandon < ops.size());
      return std::nullopt;
    }
    return results;
  }

  // A change the shared_router did not make: the clones it made for it
  // are gone already, as nothing published ever held them.
  void check_abandoned(const std::vector<twin_op>& ops) const {
    for (const twin_op& op : ops) {
      if (op.what == twin_op::kind::add || op.what == twin_op::kind::add_tracked ||
          op.what == twin_op::kind::set_default) {
        FUZZ_CHECK(w_.clones_alive[twins_[op.twin].in_shared] == 0);
      }
    }
  }

  // The shared_router's side of something the pair does: now, unless the
  // router is routing; then with the offer in progress, to be replayed
  // from inside its twin.
  void mirror(std::function<void()> on_shared_side) {
    if (recording_.empty()) {
      on_shared_side();
      return;
    }
    std::vector<twin_offer>& offers = *recording_.back().offers;
    FUZZ_CHECK(!offers.empty());
    offers.back().inside.push_back(std::move(on_shared_side));
  }

  // Gives the pair one change, or a batch of up to four. The router makes
  // them one by one; the shared_router must answer each alike and end with
  // the router's trying order. The next byte may have the shared_router's
  // side give up midway through the batch, or fail an allocation (only
  // when the router is not routing, so that it can wait to see whether the
  // shared_router made the change): it must then be as the router is
  // without the change.
  void twin_change(bool batch) {
    const std::size_t n = batch ? 1 + in_.below(4) : 1;
    std::vector<twin_op> ops;
    ops.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ops.push_back(read_twin_op());
    const std::uint8_t ending = in_.byte();
    const long starve =
        recording_.empty() && ending % 4 == 2 ? 1 + static_cast<long>(ending >> 2U) % 12 : 0;
    const std::size_t abandon =
        batch && ending % 4 == 3 ? std::min<std::size_t>((ending >> 2U) % 4, n - 1) : n;
    if (starve > 0) {
      if (const auto results = on_shared(ops, batch, starve, n)) {
        FUZZ_CHECK(*results == on_router(ops));
        settled_ = false;  // what it replaced waits for a check
      } else {
        check_abandoned(ops);
      }
      return;  // check() compares the trying orders
    }
    const std::vector<op_result> expected = abandon < n ? std::vector<op_result>{} : on_router(ops);
    mirror([this, ops, batch, abandon, expected, after = router_order()] {
      const auto results = on_shared(ops, batch, 0, abandon);
      if (abandon < ops.size()) {
        FUZZ_CHECK(!results);
        check_abandoned(ops);
      } else {
        FUZZ_CHECK(results && *results == expected);
        settled_ = false;  // what it replaced waits for a check
      }
      check_shared_order(after);
    });
  }

  // The pair's router's trying order, by twin; each clone in it alive.
  twin_order router_order() const {
    twin_order order;
    for (const handle& h : twin_router_->handles()) {
      const std::size_t t = twin_of_[id_of(h.dest)];
      FUZZ_CHECK(t != no_twin && pointer(twins_[t].in_router) == h.dest);
      order.handles.emplace_back(t, h.priority);
    }
    if (const handle* fallback = twin_router_->default_handle()) {
      const std::size_t t = twin_of_[id_of(fallback->dest)];
      FUZZ_CHECK(t != no_twin && pointer(twins_[t].in_router) == fallback->dest);
      order.fallback = t;
    }
    return order;
  }

  // A view of the shared_router shows `order`, in the twins' clones (which
  // must be alive), and finds each where it shows it.
  void check_view(const view& shown, const twin_order& order) const {
    const auto entries = shown.handles();
    FUZZ_CHECK(entries.size() == order.handles.size() && shown.size() == order.handles.size());
    FUZZ_CHECK(shown.empty() == order.handles.empty());
    for (std::size_t i = 0; i < order.handles.size(); ++i) {
      const auto entry = entries[i];
      FUZZ_CHECK(entry.dest != nullptr);
      FUZZ_CHECK(entry.dest == pointer(twins_[order.handles[i].first].in_shared));
      FUZZ_CHECK(entry.priority == order.handles[i].second);
      const auto found = shown.find(entry.dest);
      FUZZ_CHECK(found && found->dest == entry.dest && found->priority == entry.priority);
    }
    const auto fallback = shown.default_handle();
    FUZZ_CHECK(fallback.has_value() == order.fallback.has_value());
    if (fallback) {
      FUZZ_CHECK(fallback->dest != nullptr && fallback->priority == 0);
      FUZZ_CHECK(fallback->dest == pointer(twins_[*order.fallback].in_shared));
      FUZZ_CHECK(!shown.contains(fallback->dest));
    }
    FUZZ_CHECK(!shown.contains(nullptr) && !shown.contains(&stranger_));
  }

  void check_shared_order(const twin_order& order) const { check_view(shared_->snapshot(), order); }

  // Compares the pair when neither routes, the view held with what it
  // showed when taken, and the clones alive with what holds them: the
  // router's exactly when it does not route, the shared_router's once
  // wait_for_routings has freed what no routing or view reaches (a change
  // frees only from time to time); blocked ones count as held.
  void check_twins() const {
    std::size_t router_alive = 0;
    std::size_t shared_alive = 0;
    for (std::size_t t = 2; t < twins_.size(); ++t) {
      router_alive += static_cast<std::size_t>(w_.clones_alive[twins_[t].in_router]);
      shared_alive += static_cast<std::size_t>(w_.clones_alive[twins_[t].in_shared]);
    }
    const twin_order order = router_order();
    if (held_) check_view(*held_, held_order_);
    if (!recording_.empty()) return;
    check_shared_order(order);
    std::size_t blocked = 0;
    for (std::size_t t = 2; t < twins_.size(); ++t) {
      const bool in_router = twin_router_->blocked(pointer(twins_[t].in_router));
      FUZZ_CHECK(shared_->blocked(pointer(twins_[t].in_shared)) == in_router);
      blocked += in_router ? 1 : 0;
    }
    const std::size_t held = order.handles.size() + (order.fallback ? 1 : 0) + blocked;
    FUZZ_CHECK(router_alive == held);
    if (settled_) FUZZ_CHECK(shared_alive == held);
  }

  // A destination of the pair's router is offered `record`: records the
  // offer, runs up to three operations from the input meanwhile, as any
  // destination does, and records its answer.
  bool recorded_offer(std::size_t t, std::size_t id, const int& record) {
    FUZZ_CHECK(!recording_.empty());
    const twin_routing& routing = recording_.back();
    const std::less<> before;
    FUZZ_CHECK(!before(&record, routing.first) && before(&record, routing.last));
    const std::shared_ptr<std::vector<twin_offer>> offers = routing.offers;
    offers->push_back(
        {t, static_cast<std::size_t>(&record - routing.first), pointer(id), {}, false});
    const std::size_t made = offers->size() - 1;
    const std::size_t at = at_;
    if (depth() <= max_depth) {
      for (std::size_t n = in_.below(4); n > 0 && !in_.done(); --n) step();
    }
    at_ = at;
    const bool answer = ((record >> (id % 8)) & 1) != 0;
    (*offers)[made].answer = answer;
    return answer;
  }

  // A destination of the shared_router is offered `record`: it must be the
  // next offer its twin had, of the same record; it does to the
  // shared_router what its twin did to the router, and answers alike.
  bool replayed_offer(std::size_t id, const int& record) {
    FUZZ_CHECK(!replaying_.empty());
    twin_routing& routing = replaying_.back();
    FUZZ_CHECK(routing.next < routing.offers->size());
    const std::shared_ptr<std::vector<twin_offer>> offers = routing.offers;
    const twin_offer& expected = (*offers)[routing.next];
    ++routing.next;
    FUZZ_CHECK(twins_[expected.twin].in_shared == id);
    FUZZ_CHECK(&record == routing.first + expected.record);
    routing.offered = pointer(id);
    for (const std::function<void()>& done_inside : expected.inside) done_inside();
    return expected.answer;
  }

  // Whether route through the pair answers with the clone offered last: it
  // took the record, or was the default.
  bool went_to_last(const std::vector<twin_offer>& offers) const {
    return !offers.empty() &&
           (offers.back().answer || is_default_[twins_[offers.back().twin].in_router]);
  }

  // One operation on a side's scoped blocks: `action` 0 makes one in
  // `slot` on `target` (ending the one there), 1 ends it early, 2 moves it
  // into the other slot (ending the one there), 3 lets it go. Says which
  // slots hold a block afterwards.
  template <class Router, class Blocks>
  static std::pair<bool, bool> scoped_block_op(Router& r, Blocks& blocks, std::size_t slot,
                                               std::size_t action,
                                               const routekit::destination<int>* target) {
    auto& here = blocks[slot];
    auto& there = blocks[1 - slot];
    switch (action) {
      case 0:
        here.reset();
        here.emplace(r, target);
        break;
      case 1:
        if (here) here->unblock();
        break;
      case 2:
        if (!here) here.emplace();
        if (!there) there.emplace();
        *there = std::move(*here);
        break;
      default:
        here.reset();
        break;
    }
    const auto blocking = [](const auto& block) { return block && block->blocking(); };
    return {blocking(blocks[0]), blocking(blocks[1])};
  }

  // A scoped block of the pair's, made on a twin, ended, moved or let go
  // alike on both sides (the shared_router's as mirror() says): both must
  // hold blocks alike, and check_twins compares what they leave blocked.
  void twin_block(std::uint8_t how) {
    const std::size_t slot = how % 2U;
    const std::size_t action = (how / 2U) % 4U;
    const std::size_t t = action == 0 ? in_.below(twins_.size()) : 0;
    const std::pair<bool, bool> held =
        scoped_block_op(*twin_router_, router_blocks_, slot, action, pointer(twins_[t].in_router));
    mirror([this, slot, action, t, held] {
      FUZZ_CHECK(scoped_block_op(*shared_, shared_blocks_, slot, action,
                                 pointer(twins_[t].in_shared)) == held);
      settled_ = false;  // what its changes replaced waits for a check
    });
  }

  // Routes through the pair, as route() does through a router: the router
  // first, recording its offers; then the shared_router, now or, if the
  // router is routing still, when the offer in progress is replayed.
  void twin_route() {
    const std::uint8_t how = in_.byte();
    const std::size_t count = how % 3 == 2 ? 1 + (how / 3) % 3 : 1;
    std::array<int, 3> records{};
    for (std::size_t i = 0; i < count; ++i) records[i] = in_.byte();
    const auto offers = std::make_shared<std::vector<twin_offer>>();
    recording_.push_back({offers, records.data(), records.data() + count});
    const routekit::destination<int>* answer = nullptr;
    switch (how % 3) {
      case 0:
        twin_router_->distribute(records.data());
        break;
      case 1:
        answer = twin_router_->route(records[0]);
        break;
      default:
        twin_router_->distribute(records.data(), records.data() + count);
        break;
    }
    recording_.pop_back();
    if (how % 3 == 1) FUZZ_CHECK(answer == (went_to_last(*offers) ? offers->back().dest : nullptr));
    mirror([this, offers, how, records, count] { replay_route(offers, how, records, count); });
  }

  // The shared_router's side of a routing of the pair: every offer the
  // router made must be made, and route must answer with the twin.
  void replay_route(const std::shared_ptr<std::vector<twin_offer>>& offers, std::uint8_t how,
                    std::array<int, 3> records, std::size_t count) {
    replaying_.push_back({offers, records.data(), records.data() + count});
    const routekit::destination<int>* answer = nullptr;
    switch (how % 3) {
      case 0:
        shared_->distribute(records.data());
        break;
      case 1:
        answer = shared_->route(records[0]);
        break;
      default:
        shared_->distribute(records.data(), records.data() + count);
        break;
    }
    const twin_routing done = replaying_.back();
    replaying_.pop_back();
    FUZZ_CHECK(done.next == offers->size());
    if (how % 3 == 1) FUZZ_CHECK(answer == (went_to_last(*offers) ? done.offered : nullptr));
    // What the routing's changes replaced stays until a change or a wait.
    if (replaying_.empty()) settled_ = false;
  }

  // Takes a view of the shared_router and holds it, or lets go of the one
  // held; only while the pair is alike, so that the view shows the
  // router's order.
  void twin_view() {
    if (!recording_.empty()) return;
    if (held_) {
      held_.reset();
      settled_ = false;
      return;
    }
    held_.emplace(shared_->snapshot());
    held_order_ = router_order();
  }

  // wait_for_routings, never inside a routing of the shared_router (every
  // step is outside them: only replays run there).
  void twin_wait() {
    if (!recording_.empty()) return;
    shared_->wait_for_routings();
    settled_ = !held_;
  }

  world& w_;
  reader& in_;
  model expected_;
  std::array<model_router, routers> expected_routers_;
  std::size_t ids_ = 0;
  std::array<bool, max_ids> is_default_{};
  // The routings in progress of both routers, innermost last.
  std::vector<model_routing> routings_;
  // Pointers a router may or may not hold: clones either returned (some
  // since removed, whose memory a later clone may reuse), null and an
  // object of the test's own.
  fuzz_destination stranger_{max_ids - 1};
  std::vector<routekit::destination<int>*> known_;
  std::array<std::optional<router>, routers> routers_;
  std::size_t at_ = 0;  // the current router
  std::array<std::optional<handle>, 4> pool_;
  std::array<std::optional<registration>, 3> registrations_;
  // The owners' table the user holds, and every owner made, by number.
  std::array<std::shared_ptr<owner>, 3> owners_;
  std::vector<model_owner> expected_owners_;
  // The pair, and each twin: the ids of its clones in the router and in
  // the shared_router; the first is the stranger, the second null.
  struct twin {
    std::size_t in_router;
    std::size_t in_shared;
  };
  std::optional<router> twin_router_;
  std::optional<shared_router> shared_;
  // The owners the pair's tracked destinations are tied to: the router's,
  // and the shared_router's twins of them.
  static constexpr std::size_t twin_owners = 2;
  std::array<std::shared_ptr<int>, twin_owners> twin_owners_router_;
  std::array<std::shared_ptr<int>, twin_owners> twin_owners_shared_;
  std::vector<twin> twins_;
  std::array<std::size_t, max_ids> twin_of_{};  // by id: its twin, or no_twin
  // The pair's scoped blocks, two a side.
  std::array<std::optional<routekit::scoped_block<router>>, 2> router_blocks_;
  std::array<std::optional<routekit::scoped_block<shared_router>>, 2> shared_blocks_;
  // The pair's routings in progress, innermost last: the router's, whose
  // offers are being recorded, and the shared_router's, replaying them.
  std::vector<twin_routing> recording_;
  std::vector<twin_routing> replaying_;
  // A view the user holds, and the trying order it showed when taken.
  std::optional<view> held_;
  twin_order held_order_;
  // Whether the shared_router has freed every state but its current one:
  // since its last change or wait, no routing of it has replaced a state
  // and no view has been let go of.
  bool settled_ = true;
};

// The session whose destinations are offered records.
std::function<bool(std::size_t, const int&)> on_offer;

bool offered(std::size_t id, const int& record) { return on_offer(id, record); }

template <class Order>
void run(reader& in) {
  world w;
  current = &w;
  session<Order> s(w, in);
  on_offer = [&s](std::size_t id, const int& record) { return s.offered(id, record); };
  while (!in.done()) s.step();
  const std::size_t ids = s.finish();
  // The routers, the pool and the registrations are gone: every clone made
  // was deleted once.
  for (std::size_t id = 0; id < ids; ++id) {
    FUZZ_CHECK(w.clones_alive[id] == 0);
    FUZZ_CHECK(w.clones_deleted[id] == w.clones_made[id]);
  }
  on_offer = nullptr;
  current = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte with its three high bits set picks a dispatcher's session
  // instead; one with its second bit set, a record_queue's.
  if (size != 0 && (data[0] & 0xe0) == 0xe0) {
    fuzz_dispatcher(data + 1, size - 1);
    return 0;
  }
  if (size != 0 && (data[0] & 2) != 0) {
    fuzz_record_queue(data + 1, size - 1);
    return 0;
  }
  reader in(data, size);
  // The first byte picks the order.
  if ((in.byte() & 1) != 0) {
    run<routekit::priority_order>(in);
  } else {
    run<routekit::heap_order>(in);
  }
  return 0;
}
