// SPDX-License-Identifier: MIT
// Threads routing through one shared_router while others change it, and
// destinations changing it from inside. Bounded by counts. Run under
// ThreadSanitizer and under AddressSanitizer as well as plainly.
//
// Every change is made under the test's own lock, which also applies it to
// a model (a plain router of stand-ins with the same ids) and numbers the
// state it leaves: states[k] is the trying order after change k. Each
// routing notes the number of the last change before it began and the last
// one when it ended; afterwards, its offers must follow the trying order of
// one state from the first to one past the second (a change publishes
// before the test numbers it), skipping only destinations removed later,
// and stop where that order says.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sanitized.hpp"

namespace {

using routekit_test::sanitized;

constexpr int routing_threads = 3;
constexpr int changing_threads = 2;
// Each routing thread routes at least this many records, and goes on while
// the changing threads are at work, up to four times as many.
constexpr int routings_per_thread = sanitized ? 20000 : 40000;
constexpr int changes_per_thread = sanitized ? 1500 : 3000;
// Two more threads start short-lived ones, one after another, that route a
// few records each and end, so that slots pass from thread to thread.
constexpr int churning_threads = 2;
constexpr int churn_rounds = sanitized ? 100 : 300;
constexpr int churn_routings = 20;
constexpr int max_ids = 200000;

// Whether destination `id` takes `record`: rarely, so that most records
// walk far.
bool takes(int id, int record) { return (id * 7 + record) % 13 == 0; }

// One routing, as its thread saw it.
struct routing {
  int record = 0;
  int began_after = 0;  // number of the last change before it began
  int ended_after = 0;  // ... and when it ended
  std::vector<int> offers;
  int default_offered = -1;
  // Destinations this routing's own thread removed from inside it, with
  // how many offers had been made by then.
  std::vector<std::pair<std::size_t, int>> removed_inside;
  // Where route() said the record went (-1: dropped), found through the
  // addresses the destinations left here: by the time route() returns, the
  // clone it names may be gone.
  int result = -1;
  const void* last_offered = nullptr;
  const void* default_address = nullptr;

  void note_result(const void* where) {
    if (where == nullptr) {
      result = -1;
    } else if (where == default_address) {
      result = default_offered;
    } else {
      result = where == last_offered ? offers.back() : -2;
    }
  }
};

thread_local routing* current_routing = nullptr;

struct world;

// A destination that checks its own life: never offered anything once its
// removal was followed by a wait_for_routings() that returned, never
// deleted while one of its calls runs, never deleted twice.
class stamped final : public routekit::destination<int> {
 public:
  static constexpr std::uint64_t alive_mark = 0x5a5a5a5a'a5a5a5a5;
  static constexpr std::uint64_t dead_mark = 0xdeaddeaddeaddead;

  // `role`: what it does when offered a record.
  enum class role { plain, meddler, fallback };
  stamped(world& w, int id, role r) noexcept : world_(&w), id_(id), role_(r) { created(); }
  stamped(stamped&& other) noexcept
      : routekit::destination<int>(),
        world_(other.world_),
        id_(other.id_),
        role_(other.role_),
        clone_(true) {
    created();
  }
  stamped(const stamped&) = delete;
  stamped& operator=(const stamped&) = delete;
  stamped& operator=(stamped&&) = delete;
  ~stamped() override;

  int id() const { return id_; }
  bool distribute(const int& record) override;

 private:
  void created() const;

  world* world_;
  int id_;
  role role_;
  bool clone_ = false;  // the router's copy, not the test's temporary
  std::atomic<int> in_call_{0};
  std::uint64_t mark_ = alive_mark;
};

struct world {
  routekit::shared_router<int, routekit::priority_order>* shared = nullptr;

  // The test's lock, the model and the numbered states.
  std::mutex lock;
  routekit::router<int, routekit::priority_order> model;
  std::unordered_map<const routekit::destination<int>*, int> id_of_model;
  std::unordered_map<int, const routekit::destination<int>*> model_of_id;
  std::unordered_map<int, const routekit::destination<int>*> clone_of_id;
  struct numbered_state {
    std::vector<int> order;
    int fallback = -1;
  };
  std::vector<numbered_state> states{numbered_state{}};
  std::atomic<int> last_change{0};
  int next_id = 0;
  int meddlings = 0;
  std::atomic<int> waits{0};

  // What the destinations saw.
  std::array<std::atomic<bool>, max_ids> sealed{};
  std::array<std::atomic<int>, max_ids> taken{};
  std::array<std::atomic<int>, max_ids> made{};
  std::array<std::atomic<int>, max_ids> unmade{};
  std::atomic<int> faults{0};
  std::atomic<int> deleted{0};
  std::string first_fault;
  std::mutex fault_lock;

  void fault(const std::string& what) {
    if (faults.fetch_add(1) == 0) {
      const std::lock_guard<std::mutex> hold(fault_lock);
      first_fault = what;
    }
  }

  // Under `lock`: the model's trying order as state `last_change + 1`, then
  // checks that the shared router shows the same.
  void number_state() {
    numbered_state s;
    for (const auto& h : model.handles()) s.order.push_back(id_of_model.at(h.dest));
    if (model.default_handle() != nullptr)
      s.fallback = id_of_model.at(model.default_handle()->dest);
    const auto view = shared->snapshot();
    std::vector<int> seen;
    for (const auto e : view.handles()) seen.push_back(dynamic_cast<const stamped&>(*e.dest).id());
    const int seen_default = view.default_handle()
                                 ? dynamic_cast<const stamped&>(*view.default_handle()->dest).id()
                                 : -1;
    if (seen != s.order || seen_default != s.fallback)
      fault("published state differs from the model");
    states.push_back(std::move(s));
    last_change.store(static_cast<int>(states.size()) - 1, std::memory_order_release);
  }

  // A stand-in for destination `id` in the model.
  void model_add(int id, std::uint32_t priority) {
    const auto* clone = model.add_destination([](const int&) { return false; }, priority);
    id_of_model[clone] = id;
    model_of_id[id] = clone;
  }
  void model_default(int id) {
    const auto* clone = model.set_default_destination([](const int&) {});
    id_of_model[clone] = id;
  }

  // The changes, each under `lock`, on the shared router and the model.
  int add(std::uint32_t priority, stamped::role role) {
    const int id = next_id++;
    clone_of_id[id] = shared->add_destination(stamped(*this, id, role), priority);
    model_add(id, priority);
    number_state();
    return id;
  }
  bool remove(int id) {
    const auto found = clone_of_id.find(id);
    if (found == clone_of_id.end()) return false;
    const bool removed = shared->remove_destination(found->second);
    if (!removed) fault("remove_destination missed a destination it holds");
    model.remove_destination(model_of_id.at(id));
    clone_of_id.erase(found);
    number_state();
    return removed;
  }
};

stamped::~stamped() {
  if (mark_ != alive_mark) world_->fault("destination deleted twice");
  if (in_call_.load() != 0) world_->fault("destination deleted during one of its calls");
  mark_ = dead_mark;
  world_->unmade[static_cast<std::size_t>(id_)].fetch_add(1);
  if (clone_) world_->deleted.fetch_add(1);
}

void stamped::created() const { world_->made[static_cast<std::size_t>(id_)].fetch_add(1); }

bool stamped::distribute(const int& record) {
  if (mark_ != alive_mark) world_->fault("offered a record after its deletion");
  in_call_.fetch_add(1);
  if (world_->sealed[static_cast<std::size_t>(id_)].load()) {
    world_->fault("offered a record after its removal and a wait that returned");
  }
  routing* const r = current_routing;
  if (role_ == role::fallback) {
    r->default_offered = id_;
    r->default_address = this;
    in_call_.fetch_sub(1);
    return true;
  }
  r->offers.push_back(id_);
  r->last_offered = this;
  // A meddler removes itself and adds a successor, from inside.
  if (role_ == role::meddler && record % 5 == 0) {
    const std::lock_guard<std::mutex> hold(world_->lock);
    if (world_->clone_of_id.contains(id_) && world_->next_id + 1 < max_ids) {
      world_->remove(id_);
      r->removed_inside.emplace_back(r->offers.size(), id_);
      world_->add(static_cast<std::uint32_t>(record % 7), role::meddler);
      ++world_->meddlings;
    }
  }
  const bool took = takes(id_, record);
  if (took) world_->taken[static_cast<std::size_t>(id_)].fetch_add(1);
  in_call_.fetch_sub(1);
  return took;
}

// Whether `r` followed the trying order of state `k`, skipping only what
// was gone by state `last` (or, on its own thread, what it removed itself).
bool follows(const world& w, const routing& r, int k, int last) {
  const auto& order = w.states[static_cast<std::size_t>(k)].order;
  const auto& later = w.states[static_cast<std::size_t>(last)];
  const auto gone = [&](int id) {
    return std::find(later.order.begin(), later.order.end(), id) == later.order.end();
  };
  std::size_t next = 0;
  bool accepted = false;
  for (const int id : order) {
    if (next < r.offers.size() && r.offers[next] == id) {
      // Offered after this thread removed it from inside: never allowed.
      for (const auto& [made_by, removed] : r.removed_inside) {
        if (removed == id && made_by <= next) return false;
      }
      ++next;
      if (takes(id, r.record)) {
        accepted = true;
        break;
      }
    } else if (!gone(id)) {
      return false;
    }
  }
  if (next != r.offers.size()) return false;
  const int fallback = w.states[static_cast<std::size_t>(k)].fallback;
  if (accepted) return r.default_offered == -1 && r.result == r.offers.back();
  if (r.default_offered == -1) {
    // Skipped: only if it was replaced meanwhile.
    return (fallback == -1 || later.fallback != fallback) && r.result == -1;
  }
  return r.default_offered == fallback && r.result == fallback;
}

// One change at random, under the test's lock; returns a destination
// removed that the caller is to seal after a wait, if any.
std::optional<int> change_at_random(world& w, std::mt19937& random, int round) {
  const int kind = static_cast<int>(random() % 16);
  const std::lock_guard<std::mutex> hold(w.lock);
  if (w.next_id + 10 >= max_ids) return std::nullopt;
  std::vector<int> ids;
  for (const auto& [id, clone] : w.clone_of_id) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  const int some = ids.empty() ? -1 : ids[random() % ids.size()];
  const auto priority = static_cast<std::uint32_t>(random() % 6);
  if (kind < 5 || some == -1) {
    w.add(priority, random() % 4 == 0 ? stamped::role::meddler : stamped::role::plain);
  } else if (kind < 9) {
    w.remove(some);
    if (kind == 8) return some;
  } else if (kind < 11) {
    if (w.shared->set_priority(w.clone_of_id.at(some), priority) !=
        w.model.set_priority(w.model_of_id.at(some), priority)) {
      w.fault("set_priority differs from the model");
    }
    w.number_state();
  } else if (kind == 11) {
    const int id = w.next_id++;
    w.shared->set_default_destination(stamped(w, id, stamped::role::fallback));
    w.model_default(id);
    w.number_state();
  } else if (kind == 12) {
    w.shared->remove_default_destination();
    w.model.remove_default_destination();
    w.number_state();
  } else if (kind == 13 && round % 8 == 0) {
    w.shared->clear();
    w.model.clear();
    w.clone_of_id.clear();
    w.number_state();
  } else if (kind == 14) {
    // A batch: adds, a removal and a new priority, published once.
    std::vector<std::pair<int, std::uint32_t>> added;
    w.shared->modify([&](auto& batch) {
      for (int n = 0; n != 3; ++n) {
        const int id = w.next_id++;
        const auto p = static_cast<std::uint32_t>(random() % 6);
        w.clone_of_id[id] = batch.add_destination(stamped(w, id, stamped::role::plain), p);
        added.emplace_back(id, p);
      }
      batch.remove_destination(w.clone_of_id.at(some));
      batch.set_priority(w.clone_of_id.at(added[0].first), 5);
    });
    for (const auto& [id, p] : added) w.model_add(id, p);
    w.model.remove_destination(w.model_of_id.at(some));
    w.clone_of_id.erase(some);
    w.model.set_priority(w.model_of_id.at(added[0].first), 5);
    w.number_state();
  } else {
    // A batch that throws publishes nothing.
    try {
      w.shared->modify([&](auto& batch) {
        batch.clear();
        batch.add_destination(stamped(w, w.next_id++, stamped::role::plain), 1);
        throw std::runtime_error("abandoned");
      });
    } catch (const std::runtime_error&) {
      // expected: the check is the next numbered state's comparison
    }
  }
  return std::nullopt;
}

// Checks every routing against the numbered states; returns how many were
// checked, and counts the records each destination took by route()'s word.
int check_routings(const world& w, const std::vector<std::vector<routing>>& logs,
                   std::vector<int>& taken_by) {
  const int last_state = static_cast<int>(w.states.size()) - 1;
  int checked = 0;
  for (const auto& log : logs) {
    for (const routing& r : log) {
      const int last = std::min(r.ended_after + 1, last_state);
      bool ok = false;
      for (int k = r.began_after; k <= last && !ok; ++k) ok = follows(w, r, k, last);
      if (!ok) {
        ADD_FAILURE() << "record " << r.record << " (changes " << r.began_after << " to "
                      << r.ended_after << ") was offered out of any state's order";
        return checked;
      }
      ++checked;
      if (r.result >= 0 && r.default_offered == -1) ++taken_by[static_cast<std::size_t>(r.result)];
    }
  }
  return checked;
}

TEST(SharedRouterStress, RoutingsSeeOneStateWhileThreadsChangeIt) {
  auto w = std::make_unique<world>();
  auto shared = std::make_unique<routekit::shared_router<int, routekit::priority_order>>();
  w->shared = shared.get();
  {
    const std::lock_guard<std::mutex> hold(w->lock);
    for (std::uint32_t i = 0; i != 12; ++i) {
      w->add(i % 4, i % 3 == 0 ? stamped::role::meddler : stamped::role::plain);
    }
  }

  std::atomic<int> changers_left{changing_threads};
  std::vector<std::vector<routing>> logs(routing_threads + churning_threads * churn_rounds);
  std::vector<std::thread> threads;
  const auto route_some = [&](std::vector<routing>& log, int first_record, int count) {
    for (int i = 0; i != count; ++i) {
      routing& r = log.emplace_back();
      r.record = first_record + i;
      current_routing = &r;
      r.began_after = w->last_change.load(std::memory_order_acquire);
      r.note_result(shared->route(r.record));
      r.ended_after = w->last_change.load(std::memory_order_acquire);
    }
  };
  for (int c = 0; c != churning_threads; ++c) {
    threads.emplace_back([&, c] {
      for (int round = 0; round != churn_rounds; ++round) {
        const int index = routing_threads + c * churn_rounds + round;
        std::vector<routing>& log = logs[static_cast<std::size_t>(index)];
        log.reserve(churn_routings);
        std::thread short_lived(route_some, std::ref(log), -(index + 1) * churn_routings,
                                churn_routings);
        short_lived.join();
      }
    });
  }
  for (int t = 0; t != routing_threads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<routing>& log = logs[static_cast<std::size_t>(t)];
      log.reserve(std::size_t{4} * routings_per_thread);
      for (int i = 0; i != 4 * routings_per_thread; ++i) {
        if (i >= routings_per_thread && changers_left.load() == 0) break;
        routing& r = log.emplace_back();
        r.record = t * 4 * routings_per_thread + i;
        current_routing = &r;
        r.began_after = w->last_change.load(std::memory_order_acquire);
        r.note_result(shared->route(r.record));
        r.ended_after = w->last_change.load(std::memory_order_acquire);
      }
    });
  }
  for (int t = 0; t != changing_threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 1U);
      for (int i = 0; i != changes_per_thread; ++i) {
        if (const std::optional<int> to_seal = change_at_random(*w, random, i)) {
          w->shared->wait_for_routings();
          w->sealed[static_cast<std::size_t>(*to_seal)].store(true);
          w->waits.fetch_add(1);
        }
      }
      changers_left.fetch_sub(1);
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Every routing followed one state no older than the last change before
  // it began.
  std::vector<int> taken_by(static_cast<std::size_t>(w->next_id), 0);
  const int checked = check_routings(*w, logs, taken_by);
  EXPECT_GE(checked, routing_threads * routings_per_thread +
                         churning_threads * churn_rounds * churn_routings);

  // The totals, as a dispatcher would count them: every record the router
  // says was taken was counted by its taker, and no other.
  for (int id = 0; id != w->next_id; ++id) {
    EXPECT_EQ(w->taken[static_cast<std::size_t>(id)].load(), taken_by[static_cast<std::size_t>(id)])
        << "destination " << id;
  }

  shared.reset();
  for (int id = 0; id != w->next_id; ++id) {
    EXPECT_EQ(w->made[static_cast<std::size_t>(id)].load(),
              w->unmade[static_cast<std::size_t>(id)].load())
        << "destination " << id;
  }
  // One clone per id, each deleted once.
  EXPECT_EQ(w->deleted.load(), w->next_id);
  EXPECT_EQ(w->faults.load(), 0) << w->first_fault;
  EXPECT_GT(w->meddlings, 0);
  EXPECT_GT(w->waits.load(), 0);
  std::cout << "routings " << checked << ", changes " << w->states.size() - 1 << " (from inside "
            << w->meddlings << "), waits " << w->waits.load() << ", clones deleted "
            << w->deleted.load() << '\n';
}

// Threads whose first routings start at once, while free slots wait, each
// claim a slot of their own: a claim is one exchange, so two threads never
// take the same free slot. (A claim made of a load and a store showed here
// in a few of 2,000 rounds; ThreadSanitizer's build, slow at the spinning,
// runs 100.)
#if defined(__SANITIZE_THREAD__)
constexpr int claim_rounds = 100;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int claim_rounds = 100;
#else
constexpr int claim_rounds = 2000;
#endif
#else
constexpr int claim_rounds = 2000;
#endif

TEST(SharedRouterStress, ThreadsClaimingSlotsAtOnceEachGetTheirOwn) {
  constexpr int threads = 4;
  routekit::shared_router<int> r;
  std::mutex seen_lock;
  std::vector<const void*> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  r.add_destination(
      [&](const int&) {
        {
          const std::lock_guard<std::mutex> lock(seen_lock);
          seen.push_back(routekit::detail::epochs::mine);
        }
        inside.fetch_add(1);
        while (!release) std::this_thread::yield();
        return true;
      },
      1);
  for (int round = 0; round != claim_rounds; ++round) {
    seen.clear();
    inside = 0;
    release = false;
    std::atomic<bool> go{false};
    std::vector<std::thread> routing;
    for (int t = 0; t != threads; ++t) {
      routing.emplace_back([&] {
        while (!go) {
        }
        r.route(0);
      });
    }
    go = true;
    while (inside != threads) std::this_thread::yield();
    std::vector<const void*> distinct = seen;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), seen.size()) << "two threads shared a slot in round " << round;
    release = true;
    for (auto& t : routing) t.join();
  }
}

}  // namespace
