// SPDX-License-Identifier: MIT
// Objects that hold a shared router's registration as a member, as signal
// libraries teach, with nothing else in their destructors, destroyed on
// any thread while others route: bounded by counts, run under
// ThreadSanitizer and AddressSanitizer as well as plainly.
// - Strategies destroyed by a control thread while two threads route: each
//   destination reads its object's members, which must still be alive.
// - Strategies tracked to themselves, whose last share goes inside a
//   routing on one of two routing threads, so that they die there.
// - An owner whose destructor ends another object's registration with
//   disconnect_and_wait(), dying on the one routing thread, while a second
//   thread ends registrations from outside any routing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace {

using routekit::shared_router;
using registration = routekit::scoped_registration<shared_router<int>>;

constexpr std::uint32_t alive_mark = 0xA11CE;

// Set to a dead mark by its destructor, before the memory goes: a
// destination that reads it after its object's destructor has begun sees
// it (or, under AddressSanitizer, freed memory).
struct canary {
  std::atomic<std::uint32_t> mark{alive_mark};
  canary() = default;
  canary(const canary&) = delete;
  canary& operator=(const canary&) = delete;
  ~canary() { mark.store(0xDEAD); }
};

// What a test's destinations saw: offers, and offers to a dead object.
struct tally {
  std::atomic<std::uint64_t> offers{0};
  std::atomic<std::uint64_t> dead{0};
};

// A strategy of a telemetry hub: state its destination reads, and the
// registration, declared last so that it ends first.
struct strategy {
  strategy(tally& seen, int id) : seen_(seen), book_(8, id) {}
  strategy(const strategy&) = delete;
  strategy& operator=(const strategy&) = delete;
  ~strategy() = default;

  bool on_record(const int& record) {
    seen_.offers.fetch_add(1, std::memory_order_relaxed);
    if (alive_.mark.load(std::memory_order_relaxed) != alive_mark) {
      seen_.dead.fetch_add(1, std::memory_order_relaxed);
    }
    return record == book_.front();
  }

  tally& seen_;
  canary alive_;
  std::vector<int> book_;
  registration reg_;
};

// Routes records on `threads` threads until told to stop.
class routing_threads {
 public:
  routing_threads(shared_router<int>& r, int threads) {
    for (int t = 0; t != threads; ++t) {
      threads_.emplace_back([this, &r, t] {
        for (int record = t; !stop_.load(std::memory_order_relaxed); ++record) r.route(record % 64);
      });
    }
  }
  routing_threads(const routing_threads&) = delete;
  routing_threads& operator=(const routing_threads&) = delete;
  ~routing_threads() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(SharedRouterOwnerStress, MembersEndOnAnotherThreadWhileTwoRoute) {
  tally seen;
  shared_router<int> r;
  {
    const routing_threads routing(r, 2);
    for (int i = 0; i != 400; ++i) {
      auto s = std::make_unique<strategy>(seen, i % 64);
      strategy* const self = s.get();
      s->reg_ = {r, r.add_destination([self](const int& x) { return self->on_record(x); },
                                      static_cast<std::uint32_t>(i % 5))};
      if (i % 3 == 0) {
        r.block(s->reg_.get());
        r.unblock(s->reg_.get());
      }
      // Destroyed on a reaper thread, as the hub's control thread hands
      // them over.
      std::thread([gone = std::move(s)]() mutable { gone.reset(); }).join();
    }
  }
  EXPECT_EQ(seen.dead.load(), 0U);
  EXPECT_GT(seen.offers.load(), 0U);
}

// A strategy registered tracked to itself: its destination's calls keep it
// alive, so it may die anywhere, inside a routing too.
struct tracked_strategy : strategy, std::enable_shared_from_this<tracked_strategy> {
  using strategy::strategy;
  void join(shared_router<int>& r, std::uint32_t priority) {
    reg_ = {r, r.add_tracked_destination(
                   shared_from_this(), [this](const int& x) { return on_record(x); }, priority)};
  }
};

// Owners handed from the thread that makes them to the routing threads,
// which let go of the last share inside their routings.
class hand_over {
 public:
  void put(std::shared_ptr<tracked_strategy> s) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(s));
  }
  std::shared_ptr<tracked_strategy> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) return nullptr;
    std::shared_ptr<tracked_strategy> s = std::move(held_.back());
    held_.pop_back();
    return s;
  }
  std::size_t size() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<tracked_strategy>> held_;
};

TEST(SharedRouterOwnerStress, TrackedOwnersDieOnRoutingThreads) {
  tally seen;
  hand_over pending;
  std::atomic<int> died_inside{0};
  shared_router<int> r;
  // Tried first: lets go of one owner, inside the routing, outside the
  // mutex (the owner's end may remove and changes take the router's lock).
  r.add_destination(
      [&](const int&) {
        if (std::shared_ptr<tracked_strategy> s = pending.take()) {
          s.reset();
          died_inside.fetch_add(1, std::memory_order_relaxed);
        }
        return false;
      },
      100);
  constexpr int owners = 1500;
  {
    const routing_threads routing(r, 2);
    for (int i = 0; i != owners; ++i) {
      auto s = std::make_shared<tracked_strategy>(seen, i % 64);
      s->join(r, static_cast<std::uint32_t>(i % 7));
      pending.put(std::move(s));
      while (pending.size() > 8) std::this_thread::yield();
    }
    while (pending.size() != 0) std::this_thread::yield();
  }
  EXPECT_EQ(died_inside.load(), owners);
  EXPECT_EQ(seen.dead.load(), 0U);
  r.wait_for_routings();
  EXPECT_EQ(r.snapshot().size(), 1U);
}

// Each owner ends its partner's registration in its destructor, waiting,
// then destroys the partner, and dies inside a routing on the one routing
// thread, which may be about to offer the partner the same record; a
// second thread meanwhile ends other strategies' registrations, waiting,
// from outside any routing.
TEST(SharedRouterOwnerStress, OwnerEndingAnotherRegistrationDiesOnTheRoutingThread) {
  struct partnered : tracked_strategy {
    using tracked_strategy::tracked_strategy;
    partnered(const partnered&) = delete;
    partnered& operator=(const partnered&) = delete;
    ~partnered() {
      partner_link.disconnect_and_wait();
      partner.reset();
    }
    std::unique_ptr<strategy> partner;
    routekit::connection partner_link;
  };
  tally seen;
  hand_over pending;
  shared_router<int> r;
  r.add_destination(
      [&](const int&) {
        if (std::shared_ptr<tracked_strategy> s = pending.take()) s.reset();
        return false;
      },
      100);
  constexpr int owners = 800;
  std::vector<routekit::connection> partner_links;
  {
    const routing_threads routing(r, 1);
    std::thread outside([&] {
      for (int i = 0; i != owners; ++i) {
        auto s = std::make_unique<strategy>(seen, i % 64);
        strategy* const self = s.get();
        s->reg_ = {r, r.add_destination([self](const int& x) { return self->on_record(x); }, 2)};
        s.reset();
      }
    });
    for (int i = 0; i != owners; ++i) {
      auto s = std::make_shared<partnered>(seen, i % 64);
      s->partner = std::make_unique<strategy>(seen, i % 64);
      strategy* const self = s->partner.get();
      auto* const clone = r.add_destination([self](const int& x) { return self->on_record(x); }, 3);
      s->join(r, 1);
      s->partner_link = r.connection_for(clone);
      partner_links.push_back(s->partner_link);
      pending.put(std::move(s));
      while (pending.size() > 4) std::this_thread::yield();
    }
    while (pending.size() != 0) std::this_thread::yield();
    outside.join();
  }
  for (const routekit::connection& link : partner_links) EXPECT_FALSE(link.connected());
  EXPECT_EQ(seen.dead.load(), 0U);
}

}  // namespace
