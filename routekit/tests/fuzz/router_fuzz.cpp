// Drives a router<int>, and a small pool of handles a user holds, with a
// sequence of operations read from the input, and after every operation
// compares them with a plain model: storage order, priorities, every shared
// count, which clones are alive, who was offered a record and who took it.
// Allocations inside an add or an install can be made to fail; the router
// must then be exactly as it was. At the end every clone has been deleted
// exactly once.
//
// Built with -fsanitize=fuzzer as a libFuzzer target, or without it as a
// program that replays the files named on its command line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <routekit/router.hpp>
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

using router = routekit::router<int>;
using handle = router::destination_handle;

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
  std::vector<std::size_t> offered;     // ids offered the current record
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

  bool offer() const {
    current->offered.push_back(id_);
    return current->answers[id_];
  }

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
  void push(model_handle h) {
    heap.push_back(h);
    sift_up(heap.size() - 1);
  }
  bool remove(const routekit::destination<int>* dest) {
    if (dest == nullptr) return false;
    std::size_t i = 0;
    while (i < heap.size() && groups[static_cast<std::size_t>(heap[i].group)].dest != dest) ++i;
    if (i == heap.size()) return false;
    release(heap[i]);
    heap[i] = heap.back();
    heap.pop_back();
    if (i == heap.size()) return true;
    if (i > 0 && less((i - 1) / 2, i)) {
      sift_up(i);
    } else {
      sift_down(i);
    }
    return true;
  }
};

void check_handle(const handle& h, const model_handle& m, const model& expected) {
  if (m.group < 0) {
    FUZZ_CHECK(h.dest == nullptr && h.count == nullptr);
    return;
  }
  const group& g = expected.groups[static_cast<std::size_t>(m.group)];
  FUZZ_CHECK(h.dest == g.dest);
  FUZZ_CHECK(h.count != nullptr && *h.count == static_cast<std::size_t>(g.handles));
  FUZZ_CHECK(h.priority == m.priority);
}

void check(const router& r, const std::array<std::optional<handle>, 4>& pool, const model& expected,
           std::size_t ids) {
  FUZZ_CHECK(r.handles().size() == expected.heap.size());
  for (std::size_t i = 0; i < r.handles().size(); ++i) {
    check_handle(r.handles()[i], expected.heap[i], expected);
  }
  FUZZ_CHECK((r.default_handle() != nullptr) == expected.fallback.has_value());
  if (expected.fallback) check_handle(*r.default_handle(), *expected.fallback, expected);
  for (std::size_t s = 0; s < pool.size(); ++s) {
    FUZZ_CHECK(pool[s].has_value() == expected.pool[s].has_value());
    if (pool[s]) check_handle(*pool[s], *expected.pool[s], expected);
  }
  // A clone lives exactly as long as some handle shares it.
  std::array<int, max_ids> shared{};
  for (const group& g : expected.groups) {
    if (g.id != no_id && g.handles > 0) shared[g.id] = 1;
  }
  for (std::size_t id = 0; id < ids; ++id) {
    FUZZ_CHECK(current->clones_alive[id] == shared[id]);
  }
}

enum class way_in { lvalue, rvalue, callable_lvalue, callable_rvalue };

// Registers destination `id` as a destination or the default, the way
// given, with the k-th allocation failing (k = 0: none). Returns the clone,
// or null if an allocation failed.
const routekit::destination<int>* register_with(router& r, bool as_default, way_in way,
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

// One input's router, the pool of handles the user holds, and the model of
// both, with an operation per kind of input.
class session {
 public:
  explicit session(world& w) : w_(w) {
    known_.push_back(&stranger_);
    known_.push_back(nullptr);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() = default;

  // Runs the operation the next byte names, with its operands from the
  // bytes after it, then compares router and model.
  void step(reader& in) {
    const std::uint8_t op = in.byte();
    switch (op % 12) {
      case 0:
      case 1:
        register_one(in, false);
        break;
      case 2:
        register_one(in, true);
        break;
      case 3:
        remove(known_[in.below(known_.size())]);
        break;
      case 4:
        remove_default();
        break;
      case 5: {
        const std::size_t slot = in.below(pool_.size());
        copy_out(slot, in.byte());
        break;
      }
      case 6: {
        const std::size_t from = in.below(pool_.size());
        copy_among(from, in.below(pool_.size()));
        break;
      }
      case 7:
        destroy(in.below(pool_.size()));
        break;
      case 8:
        let_go(in.below(pool_.size()));
        break;
      case 9: {
        const std::size_t slot = in.below(pool_.size());
        own_null(slot, priority(in));
        break;
      }
      default:
        route(in.byte());
        break;
    }
    check(*r_, pool_, expected_, ids_);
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
  // one of its first five allocations failing; a failed one must change
  // nothing.
  void register_one(reader& in, bool failing) {
    const bool as_default = (in.byte() & 1) != 0;
    const auto way = static_cast<way_in>(in.below(4));
    const std::uint32_t p = priority(in);
    const long k = failing ? static_cast<long>(in.below(5)) + 1 : 0;
    if (ids_ == max_ids - 1) return;
    const std::size_t id = ids_++;
    const auto* clone = register_with(*r_, as_default, way, id, p, k);
    if (clone == nullptr) return;
    known_.push_back(clone);
    const int g = expected_.new_group(clone, id);
    if (as_default) {
      if (expected_.fallback) expected_.release(*expected_.fallback);
      expected_.fallback = model_handle{g, 0};
    } else {
      expected_.push({g, p});
    }
  }

  // Removes by a pointer that is held, unknown, null or already removed.
  void remove(const routekit::destination<int>* target) {
    FUZZ_CHECK(r_->remove_destination(target) == expected_.remove(target));
  }

  void remove_default() {
    FUZZ_CHECK(r_->remove_default_destination() == expected_.fallback.has_value());
    if (expected_.fallback) expected_.release(*expected_.fallback);
    expected_.fallback.reset();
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

  // Routes a record; destination id answers bit id % 8 of `bits`.
  void route(std::uint8_t bits) {
    for (std::size_t id = 0; id < ids_; ++id) w_.answers[id] = ((bits >> (id % 8)) & 1) != 0;
    w_.offered.clear();
    const int record = 0;
    r_->distribute(&record);

    std::vector<std::size_t> predicted;
    for (const model_handle& m : expected_.heap) {
      const std::size_t id = expected_.groups[static_cast<std::size_t>(m.group)].id;
      predicted.push_back(id);
      if (w_.answers[id]) {
        FUZZ_CHECK(w_.offered == predicted);
        return;
      }
    }
    if (expected_.fallback) {
      predicted.push_back(expected_.groups[static_cast<std::size_t>(expected_.fallback->group)].id);
    }
    FUZZ_CHECK(w_.offered == predicted);
  }

  world& w_;
  model expected_;
  std::size_t ids_ = 0;
  // Pointers the router may or may not hold: clones it returned (some since
  // removed, whose memory a later clone may reuse), null and an object of
  // the test's own.
  const fuzz_destination stranger_{max_ids - 1};
  std::vector<const routekit::destination<int>*> known_;
  std::optional<router> r_{std::in_place};
  std::array<std::optional<handle>, 4> pool_;
};

void run(reader& in) {
  world w;
  current = &w;
  session s(w);
  while (!in.done()) s.step(in);
  const std::size_t ids = s.finish();
  // The router and the pool are gone: every clone made was deleted once.
  for (std::size_t id = 0; id < ids; ++id) {
    FUZZ_CHECK(w.clones_alive[id] == 0);
    FUZZ_CHECK(w.clones_deleted[id] == w.clones_made[id]);
  }
  current = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  run(in);
  return 0;
}
