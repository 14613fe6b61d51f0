// SPDX-License-Identifier: MIT
// Drives a router<int>, of the order the first byte picks, and a small pool
// of handles a user holds, with a sequence of operations read from the
// input, and after every operation compares them with a plain model:
// storage order, priorities, every shared count, which clones are alive,
// who was offered a record and who took it.
// Destinations offered a record run further operations from the input on
// the same router (nested routings included), as a destination may; every
// offer is checked against the routing rules. Allocations inside a change
// can be made to fail; the router must then be exactly as it was, and a
// change outside a routing must allocate nothing beyond its clone. At the
// end every clone has been deleted exactly once.
//
// Built with -fsanitize=fuzzer as a libFuzzer target, or without it as a
// program that replays the files named on its command line.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <routekit/router.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "../failing_allocator.hpp"

namespace {

// Reports a failed check and ends the run, so that libFuzzer keeps the input.
[[noreturn]] void check_failed(const char* file, int line, const char* condition) {
  std::cerr << file << ':' << line << ": check failed: " << condition << '\n';
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : check_failed(__FILE__, __LINE__, #condition))

// At most this many destinations per input; later adds are skipped, so that
// the bookkeeping below never grows while an allocation failure is armed.
constexpr std::size_t max_ids = 512;
// The id of no destination: a user's handle of a null destination.
constexpr std::size_t no_id = max_ids;

// What every destination of one input reports.
struct world {
  std::array<int, max_ids> clones_alive{};  // live clones per id (0 or 1)
  std::array<int, max_ids> clones_made{};
  std::array<int, max_ids> clones_deleted{};
  std::array<bool, max_ids> answers{};  // what each id answers this record
};
world* current = nullptr;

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
    --current->clones_alive[id_];
    ++current->clones_deleted[id_];
    FUZZ_CHECK(current->clones_deleted[id_] == 1);
  }

  bool offer() const;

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
  bool distribute(const int&) override { return tracker_.offer(); }

 private:
  tracker tracker_;
};

auto fuzz_callable(std::size_t id) {
  return [t = tracker(id)](const int&) { return t.offer(); };
}

// A destination `id` is offered a record: checks the offer against the model
// and runs what the input says it does meanwhile; returns its answer.
bool offered(std::size_t id);

bool tracker::offer() const { return offered(id_); }

// Reads the input a byte at a time; past its end, every byte is 0.
class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return size_ == 0; }
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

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
};

struct model_handle {
  int group = -1;  // -1: emptied by destroy()
  std::uint32_t priority = 0;
};

struct model {
  bool strict = false;  // priority_order, or else heap_order
  std::vector<group> groups;
  std::vector<model_handle> heap;  // storage order
  std::optional<model_handle> fallback;
  std::array<std::optional<model_handle>, 4> pool;  // absent, or a handle

  int new_group(const routekit::destination<int>* dest, std::size_t id) {
    groups.push_back({dest, id, 1});
    return static_cast<int>(groups.size()) - 1;
  }
  void share(const model_handle& h) {
    if (h.group >= 0) ++groups[static_cast<std::size_t>(h.group)].handles;
  }
  void release(const model_handle& h) {
    if (h.group >= 0) --groups[static_cast<std::size_t>(h.group)].handles;
  }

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
  std::size_t find(const routekit::destination<int>* dest) const {
    std::size_t i = 0;
    while (dest != nullptr && i < heap.size() &&
           groups[static_cast<std::size_t>(heap[i].group)].dest != dest) {
      ++i;
    }
    return dest == nullptr ? heap.size() : i;
  }
  bool set_priority(const routekit::destination<int>* dest, std::uint32_t p) {
    const std::size_t i = find(dest);
    if (i == heap.size()) return false;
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
  // Removes the handle at i; says which share group it held.
  int remove_at(std::size_t i) {
    const int removed = heap[i].group;
    release(heap[i]);
    if (strict) {
      heap.erase(heap.begin() + static_cast<std::ptrdiff_t>(i));
      return removed;
    }
    heap[i] = heap.back();
    heap.pop_back();
    if (i < heap.size()) repair(i);
    return removed;
  }
};

// Inside a routing, the routing may hold shares of its own: counts may be
// larger than the model's, and clones alive that the model has released.
template <class Handle>
void check_handle(const Handle& h, const model_handle& m, const model& expected, bool routing) {
  if (m.group < 0) {
    FUZZ_CHECK(h.dest == nullptr && h.count == nullptr);
    return;
  }
  const group& g = expected.groups[static_cast<std::size_t>(m.group)];
  FUZZ_CHECK(h.dest == g.dest);
  FUZZ_CHECK(h.count != nullptr);
  const auto handles = static_cast<std::size_t>(g.handles);
  FUZZ_CHECK(routing ? *h.count >= handles : *h.count == handles);
  FUZZ_CHECK(h.priority == m.priority);
}

template <class Router>
void check(const Router& r,
           const std::array<std::optional<typename Router::destination_handle>, 4>& pool,
           const model& expected, std::size_t ids, bool routing) {
  FUZZ_CHECK(r.size() == expected.heap.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    check_handle(r.handles()[i], expected.heap[i], expected, routing);
    FUZZ_CHECK(r.find(r.handles()[i].dest) == &r.handles()[i]);
  }
  FUZZ_CHECK((r.default_handle() != nullptr) == expected.fallback.has_value());
  if (expected.fallback) check_handle(*r.default_handle(), *expected.fallback, expected, routing);
  for (std::size_t s = 0; s < pool.size(); ++s) {
    FUZZ_CHECK(pool[s].has_value() == expected.pool[s].has_value());
    if (pool[s]) check_handle(*pool[s], *expected.pool[s], expected, routing);
  }
  // A clone lives exactly as long as some handle shares it.
  std::array<int, max_ids> shared{};
  for (const group& g : expected.groups) {
    if (g.id != no_id && g.handles > 0) shared[g.id] = 1;
  }
  for (std::size_t id = 0; id < ids; ++id) {
    FUZZ_CHECK(routing ? current->clones_alive[id] >= shared[id]
                       : current->clones_alive[id] == shared[id]);
  }
}

enum class way_in { lvalue, rvalue, callable_lvalue, callable_rvalue };

// Registers destination `id` as a destination or the default, the way
// given, with the k-th allocation failing (k = 0: none). Returns the clone,
// or null if an allocation failed.
template <class Router>
const routekit::destination<int>* register_with(Router& r, bool as_default, way_in way,
                                                std::size_t id, std::uint32_t p, long k) {
  fuzz_destination object(id);
  auto callable = fuzz_callable(id);
  const auto add = [&](auto&& argument) -> const routekit::destination<int>* {
    if (as_default) return r.set_default_destination(std::forward<decltype(argument)>(argument));
    return r.add_destination(std::forward<decltype(argument)>(argument), p);
  };
  const routekit_test::failure_armed armed(k);
  try {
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
  } catch (const std::bad_alloc&) {
    FUZZ_CHECK(k > 0);
  }
  return nullptr;
}

// One routing in progress, as the model sees it.
struct model_routing {
  std::vector<int> snapshot;  // the share groups in storage order at its start
  std::size_t next = 0;       // the next entry of the snapshot to be offered
  int fallback = -1;          // the default's group at its start
  bool default_changed = false;
  std::vector<int> removed;  // groups removed since its start
  bool taken = false;
  bool defaulted = false;

  // Skips what was removed since the start; says whether anything is left.
  bool more() {
    while (next < snapshot.size() &&
           std::find(removed.begin(), removed.end(), snapshot[next]) != removed.end()) {
      ++next;
    }
    return next < snapshot.size();
  }
};

// How deep destinations may nest routings of their own.
constexpr std::size_t max_depth = 4;

// One input's router, of either order, the pool of handles the user holds,
// and the model of both, with an operation per kind of input.
template <class Order>
class session {
  using router = routekit::router<int, Order>;
  using handle = typename router::destination_handle;

 public:
  session(world& w, reader& in) : w_(w), in_(in) {
    expected_.strict = std::is_same_v<Order, routekit::priority_order>;
    known_.push_back(&stranger_);
    known_.push_back(nullptr);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() = default;

  // Runs the operation the next byte names, with its operands from the
  // bytes after it, then compares router and model.
  void step() {
    const std::uint8_t op = in_.byte();
    switch (op % 14) {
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
      default:
        route(in_.byte());
        break;
    }
    check(*r_, pool_, expected_, ids_, !routings_.empty());
  }

  // A destination `id` is offered a record: checks that the routing rules
  // allow it, runs up to three operations from the input meanwhile, and
  // returns its answer.
  bool offered(std::size_t id) {
    FUZZ_CHECK(!routings_.empty());
    const std::size_t level = routings_.size() - 1;
    model_routing& routing = routings_[level];
    const bool as_default = is_default_[id];
    if (as_default) {
      FUZZ_CHECK(!routing.more());
      FUZZ_CHECK(!routing.default_changed && routing.fallback >= 0);
      FUZZ_CHECK(expected_.groups[static_cast<std::size_t>(routing.fallback)].id == id);
      routing.defaulted = true;
    } else {
      FUZZ_CHECK(routing.more());
      FUZZ_CHECK(expected_.groups[static_cast<std::size_t>(routing.snapshot[routing.next])].id ==
                 id);
      ++routing.next;
    }
    if (routings_.size() <= max_depth) {
      for (std::size_t n = in_.below(4); n > 0 && !in_.done(); --n) step();
    }
    const bool answer = w_.answers[id];
    if (!as_default) routings_[level].taken = answer;
    return answer;
  }

  // Releases the pool and then the router, and returns how many ids were
  // given out.
  std::size_t finish() {
    for (auto& slot : pool_) slot.reset();
    r_.reset();
    return ids_;
  }

 private:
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
    const auto* clone = register_with(*r_, as_default, way, id, p, k);
    if (clone == nullptr) return;
    known_.push_back(clone);
    const int g = expected_.new_group(clone, id);
    if (as_default) {
      if (expected_.fallback) expected_.release(*expected_.fallback);
      expected_.fallback = model_handle{g, 0};
      default_changed();
    } else {
      expected_.push({g, p});
    }
  }

  // The next byte may arm an allocation failure for a change that
  // allocates only inside a routing: returns the k to arm (0: none).
  long failure_for_change() { return static_cast<long>(in_.below(8)) / 2; }

  // Runs `change` with the k-th allocation failing; returns false when it
  // failed, which only a change made inside a routing may do. Outside one,
  // the change must allocate nothing at all.
  template <class Change>
  bool with_failure(long k, Change change) {
    const routekit_test::failure_armed armed(k);
    try {
      change();
    } catch (const std::bad_alloc&) {
      FUZZ_CHECK(k > 0 && !routings_.empty());
      return false;
    }
    if (k > 0 && routings_.empty()) FUZZ_CHECK(routekit_test::allocation_failure_armed());
    return true;
  }

  void removed_from_routings(int g) {
    for (model_routing& routing : routings_) routing.removed.push_back(g);
  }

  void default_changed() {
    for (model_routing& routing : routings_) routing.default_changed = true;
  }

  // Removes by a pointer that is held, unknown, null or already removed.
  void remove(const routekit::destination<int>* target) {
    bool removed = false;
    if (!with_failure(failure_for_change(), [&] { removed = r_->remove_destination(target); })) {
      return;
    }
    const std::size_t i = expected_.find(target);
    FUZZ_CHECK(removed == (i < expected_.heap.size()));
    if (removed) removed_from_routings(expected_.remove_at(i));
  }

  void remove_default() {
    bool removed = false;
    if (!with_failure(failure_for_change(), [&] { removed = r_->remove_default_destination(); })) {
      return;
    }
    FUZZ_CHECK(removed == expected_.fallback.has_value());
    if (expected_.fallback) {
      expected_.release(*expected_.fallback);
      default_changed();
    }
    expected_.fallback.reset();
  }

  void set_priority(const routekit::destination<int>* target, std::uint32_t p) {
    bool known = false;
    if (!with_failure(failure_for_change(), [&] { known = r_->set_priority(target, p); })) return;
    FUZZ_CHECK(known == expected_.set_priority(target, p));
  }

  void clear() {
    if (!with_failure(failure_for_change(), [&] { r_->clear(); })) return;
    if (expected_.fallback) {
      expected_.release(*expected_.fallback);
      default_changed();
    }
    expected_.fallback.reset();
    for (const model_handle& m : expected_.heap) {
      expected_.release(m);
      removed_from_routings(m.group);
    }
    expected_.heap.clear();
  }

  // Copies one of the router's handles (or its default) into a pool slot.
  void copy_out(std::size_t slot, std::uint8_t which) {
    if (!expected_.heap.empty()) {
      const std::size_t k = which % expected_.heap.size();
      copy_into(slot, r_->handles()[k], expected_.heap[k]);
    } else if (expected_.fallback) {
      copy_into(slot, *r_->default_handle(), *expected_.fallback);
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

  // Routes a record; destination id answers bit id % 8 of `bits`. Offers
  // are checked as they come (offered()); the end of the routing here.
  void route(std::uint8_t bits) {
    for (std::size_t id = 0; id < ids_; ++id) w_.answers[id] = ((bits >> (id % 8)) & 1) != 0;
    model_routing started;
    for (const model_handle& m : expected_.heap) started.snapshot.push_back(m.group);
    if (expected_.fallback) started.fallback = expected_.fallback->group;
    routings_.push_back(std::move(started));
    const int record = 0;
    r_->distribute(&record);
    model_routing& routing = routings_.back();
    if (!routing.taken) {
      FUZZ_CHECK(!routing.more());
      // The default, once offered, may have changed itself since.
      if (!routing.defaulted) FUZZ_CHECK(routing.fallback < 0 || routing.default_changed);
    }
    routings_.pop_back();
  }

  world& w_;
  reader& in_;
  model expected_;
  std::size_t ids_ = 0;
  std::array<bool, max_ids> is_default_{};
  std::vector<model_routing> routings_;
  // Pointers the router may or may not hold: clones it returned (some since
  // removed, whose memory a later clone may reuse), null and an object of
  // the test's own.
  const fuzz_destination stranger_{max_ids - 1};
  std::vector<const routekit::destination<int>*> known_;
  std::optional<router> r_{std::in_place};
  std::array<std::optional<handle>, 4> pool_;
};

// The session whose destinations are offered records.
std::function<bool(std::size_t)> on_offer;

bool offered(std::size_t id) { return on_offer(id); }

template <class Order>
void run(reader& in) {
  world w;
  current = &w;
  session<Order> s(w, in);
  on_offer = [&s](std::size_t id) { return s.offered(id); };
  while (!in.done()) s.step();
  const std::size_t ids = s.finish();
  // The router and the pool are gone: every clone made was deleted once.
  for (std::size_t id = 0; id < ids; ++id) {
    FUZZ_CHECK(w.clones_alive[id] == 0);
    FUZZ_CHECK(w.clones_deleted[id] == w.clones_made[id]);
  }
  on_offer = nullptr;
  current = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  // The first byte picks the order.
  if ((in.byte() & 1) != 0) {
    run<routekit::priority_order>(in);
  } else {
    run<routekit::heap_order>(in);
  }
  return 0;
}
