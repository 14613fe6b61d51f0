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
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <routekit/router.hpp>
#include <utility>
#include <vector>

#include "../failing_allocator.hpp"

namespace {

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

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
      return 0xFFFFFFFFu;
    case 2:
      return 0xFFFFFFFEu;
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
  FUZZ_CHECK(r.destinations.size() == expected.heap.size());
  for (std::size_t i = 0; i < r.destinations.size(); ++i) {
    check_handle(r.destinations[i], expected.heap[i], expected);
  }
  FUZZ_CHECK((r.default_destination != nullptr) == expected.fallback.has_value());
  if (expected.fallback) check_handle(*r.default_destination, *expected.fallback, expected);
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
const routekit::destination<int>* register_one(router& r, bool as_default, way_in way,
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

void run(reader& in) {
  world w;
  current = &w;
  model expected;
  std::size_t ids = 0;
  // Pointers the router may or may not hold: clones it returned (some since
  // removed, whose memory a later clone may reuse) and objects of the test's.
  std::vector<const routekit::destination<int>*> known;
  const fuzz_destination stranger(max_ids - 1);
  known.push_back(&stranger);
  known.push_back(nullptr);
  {
    router r;
    std::array<std::optional<handle>, 4> pool;
    const auto copy_into = [&](std::size_t slot, const handle& source, model_handle m) {
      // Copy-construct into an empty slot, copy-assign into a full one.
      if (pool[slot]) {
        *pool[slot] = source;
        expected.share(m);
        expected.release(*expected.pool[slot]);
      } else {
        pool[slot].emplace(source);
        expected.share(m);
      }
      expected.pool[slot] = m;
    };

    while (!in.done()) {
      const std::uint8_t op = in.byte();
      switch (op % 12) {
        case 0:
        case 1:    // add a destination or install a default
        case 2: {  // the same, with one of its allocations failing
          if (ids == max_ids - 1) break;
          const bool as_default = (in.byte() & 1) != 0;
          const auto way = static_cast<way_in>(in.below(4));
          const std::uint32_t p = priority(in);
          const long k = op % 12 == 2 ? static_cast<long>(in.below(5)) + 1 : 0;
          const std::size_t id = ids++;
          const auto* clone = register_one(r, as_default, way, id, p, k);
          if (clone == nullptr) break;  // failed: the router must be as it was
          known.push_back(clone);
          const int g = expected.new_group(clone, id);
          if (as_default) {
            if (expected.fallback) expected.release(*expected.fallback);
            expected.fallback = model_handle{g, 0};
          } else {
            expected.push({g, p});
          }
          break;
        }
        case 3: {  // remove a destination: held, unknown, null or already removed
          const auto* target = known[in.below(known.size())];
          FUZZ_CHECK(r.remove_destination(target) == expected.remove(target));
          break;
        }
        case 4:  // remove the default
          FUZZ_CHECK(r.remove_default_destination() == expected.fallback.has_value());
          if (expected.fallback) expected.release(*expected.fallback);
          expected.fallback.reset();
          break;
        case 5: {  // copy a handle out of the router
          const std::size_t slot = in.below(4);
          if (expected.heap.empty()) {
            if (!expected.fallback) break;
            copy_into(slot, *r.default_destination, *expected.fallback);
          } else {
            const std::size_t k = in.below(expected.heap.size());
            copy_into(slot, r.destinations[k], expected.heap[k]);
          }
          break;
        }
        case 6: {  // copy-construct or copy-assign among the pool
          const std::size_t from = in.below(4);
          const std::size_t to = in.below(4);
          if (!pool[from]) break;
          if (from == to) {  // self-assignment
            handle& self = *pool[to];
            *pool[to] = self;
            break;
          }
          copy_into(to, *pool[from], *expected.pool[from]);
          break;
        }
        case 7: {  // destroy a pool handle, perhaps one already emptied
          const std::size_t slot = in.below(4);
          if (!pool[slot]) break;
          pool[slot]->destroy();
          expected.release(*expected.pool[slot]);
          expected.pool[slot] = model_handle{};
          break;
        }
        case 8: {  // a pool handle goes out of scope
          const std::size_t slot = in.below(4);
          pool[slot].reset();
          if (expected.pool[slot]) expected.release(*expected.pool[slot]);
          expected.pool[slot].reset();
          break;
        }
        case 9: {  // a handle of the user's own, with a null destination
          const std::size_t slot = in.below(4);
          const std::uint32_t p = priority(in);
          if (expected.pool[slot]) expected.release(*expected.pool[slot]);
          pool[slot].emplace(nullptr, p);
          expected.pool[slot] = model_handle{expected.new_group(nullptr, no_id), p};
          break;
        }
        default: {  // route a record, with the answers taken from the input
          const std::uint8_t bits = in.byte();
          for (std::size_t id = 0; id < ids; ++id) w.answers[id] = ((bits >> (id % 8)) & 1) != 0;
          w.offered.clear();
          const int record = 0;
          r.distribute(&record);
          std::vector<std::size_t> predicted;
          bool taken = false;
          for (const model_handle& m : expected.heap) {
            const std::size_t id = expected.groups[static_cast<std::size_t>(m.group)].id;
            predicted.push_back(id);
            if (w.answers[id]) {
              taken = true;
              break;
            }
          }
          if (!taken && expected.fallback) {
            predicted.push_back(
                expected.groups[static_cast<std::size_t>(expected.fallback->group)].id);
          }
          FUZZ_CHECK(w.offered == predicted);
          break;
        }
      }
      check(r, pool, expected, ids);
    }
  }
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
