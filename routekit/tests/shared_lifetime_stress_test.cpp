// SPDX-License-Identifier: MIT
// A shared_router's lifetime tools under threads, bounded by counts: threads
// route through one router while others end registrations in every way it
// offers (owners of tracked destinations let go, connections disconnected,
// scoped registrations destroyed, destinations blocked), each on a thread
// other than the one that made it. Run under ThreadSanitizer and under
// AddressSanitizer as well as plainly.
//
// What routings may see, checked by the destinations themselves:
// - a destination whose registration ended (by any of those means) and for
//   which a wait_for_routings() has returned since is offered nothing more;
// - a destination blocked before a routing began (the routing's thread saw
//   block() return before it called route()) is not offered that record;
// - a tracked destination is never called once its owner has died;
// - every destination is deleted exactly once, never during one of its
//   calls, and only after it was offered its last record.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <routekit/connection.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sanitized.hpp"

namespace {
namespace lifetime_stress {

constexpr int rounds = routekit_test::sanitized ? 150 : 2000;

// Destinations registered each round, one for each way their registration
// ends.
enum class ending : std::uint8_t { owner_dies, disconnected, scoped, blocked };
constexpr std::size_t per_round = 4;
constexpr std::size_t max_ids = rounds * per_round;
constexpr int routing_threads = 2;

struct shared_facts {
  std::array<std::atomic<bool>, max_ids> sealed{};  // ended, and waited for since
  std::array<std::atomic<bool>, max_ids> muted{};   // block() has returned
  std::array<std::atomic<int>, max_ids> made{};
  std::array<std::atomic<int>, max_ids> deleted{};
  std::atomic<std::size_t> registered{0};  // ids below it were registered
  std::atomic<int> faults{0};
  std::mutex first_fault_lock;
  std::string first_fault;

  void fault(const char* what) {
    if (faults.fetch_add(1) == 0) {
      const std::lock_guard<std::mutex> hold(first_fault_lock);
      first_fault = what;
    }
  }
};

// The ids a routing thread saw blocked before it began its routing.
thread_local std::vector<bool> muted_before;

// A destination that checks what it is offered; only the copies the router
// makes count as made and deleted.
struct watched : routekit::destination<int> {
  static constexpr std::uint64_t alive_mark = 0x5a5a5a5a'a5a5a5a5;
  shared_facts* facts;
  std::size_t id;
  std::weak_ptr<int> owner;  // the tracked one's owner, which its calls keep alive
  bool tracked;
  bool copy = false;
  std::uint64_t mark = alive_mark;
  std::atomic<int> in_call{0};

  watched(shared_facts& f, std::size_t i, const std::shared_ptr<int>& o = nullptr)
      : facts(&f), id(i), owner(o), tracked(o != nullptr) {}
  watched(const watched& other)
      : routekit::destination<int>(other),
        facts(other.facts),
        id(other.id),
        owner(other.owner),
        tracked(other.tracked),
        copy(true) {
    facts->made[id].fetch_add(1);
  }
  watched& operator=(const watched&) = delete;
  ~watched() override {
    if (!copy) return;
    if (mark != alive_mark) facts->fault("a destination deleted twice");
    if (in_call.load() != 0) facts->fault("a destination deleted during one of its calls");
    mark = 0;
    facts->deleted[id].fetch_add(1);
  }

  bool distribute(const int& /*record*/) override {
    if (mark != alive_mark) facts->fault("a destination offered a record after its deletion");
    in_call.fetch_add(1);
    if (facts->sealed[id].load()) facts->fault("offered a record after its end and a wait");
    if (id < muted_before.size() && muted_before[id]) {
      facts->fault("offered a record that began after block() returned");
    }
    if (tracked && owner.expired())
      facts->fault("a tracked destination called after its owner died");
    in_call.fetch_sub(1);
    return false;
  }
};

TEST(SharedRouterLifetimeStress, RegistrationsEndOnOtherThreadsWhileThreadsRoute) {
  auto facts = std::make_unique<shared_facts>();
  routekit::shared_router<int> r;
  std::atomic<bool> done{false};
  std::vector<std::thread> routers;
  for (int t = 0; t != routing_threads; ++t) {
    routers.emplace_back([&] {
      muted_before.assign(max_ids, false);
      for (int k = 0; !done.load(); ++k) {
        // Blocks that returned before this routing began: read first.
        const std::size_t registered = facts->registered.load();
        for (std::size_t id = 0; id != registered; ++id) {
          if (!muted_before[id] && facts->muted[id].load()) muted_before[id] = true;
        }
        r.route(k);
      }
    });
  }

  std::vector<std::shared_ptr<int>> owners;
  for (int round = 0; round != rounds; ++round) {
    const std::size_t base = static_cast<std::size_t>(round) * per_round;
    facts->registered.store(base + per_round);
    // Each registration made here, ended on another thread.
    auto owner = std::make_shared<int>(round);
    const std::weak_ptr<int> owner_seen = owner;
    r.add_tracked_destination(owner, watched(*facts, base + 0, owner),
                              static_cast<std::uint32_t>(round % 3));
    routekit::connection link = r.connection_for(r.add_destination(watched(*facts, base + 1), 1));
    routekit::scoped_registration<routekit::shared_router<int>> scoped(
        r, r.add_destination(watched(*facts, base + 2), 2));
    const auto* const to_block = r.add_destination(watched(*facts, base + 3), 0);

    std::thread ender([&, owned = std::move(owner), moved = std::move(scoped)]() mutable {
      owned.reset();  // the tracked one: its owner dies here
      if (!link.disconnect()) facts->fault("disconnect() missed a registration");
      moved.reset();
      if (!r.block(to_block)) facts->fault("block() missed a destination");
      facts->muted[base + 3].store(true);
    });
    ender.join();
    // The owner dies when the last routing that locked it lets go, which
    // may be after the reset above: a routing that began before the wait
    // below may still hold it, and let another routing, begun after the
    // wait, lock it meanwhile. Only routings begun before it died may
    // offer the tracked one a record, and the wait is for those.
    while (!owner_seen.expired()) std::this_thread::yield();
    r.wait_for_routings();
    for (const std::size_t id : {base + 0, base + 1, base + 2}) facts->sealed[id].store(true);
    if (!r.connection_for(to_block).connected()) facts->fault("a blocked one not held");
    // The blocked one goes too, cleared from yet another thread.
    std::thread([&] { r.modify([](auto& batch) { batch.clear(); }); }).join();
    r.wait_for_routings();
    facts->sealed[base + 3].store(true);
  }
  done.store(true);
  for (std::thread& t : routers) t.join();
  r.clear();
  r.wait_for_routings();

  EXPECT_EQ(facts->faults.load(), 0) << facts->first_fault;
  for (std::size_t id = 0; id != max_ids; ++id) {
    ASSERT_EQ(facts->made[id].load(), facts->deleted[id].load()) << "destination " << id;
    ASSERT_EQ(facts->made[id].load(), 1) << "destination " << id;
  }
}

}  // namespace lifetime_stress
}  // namespace
