// SPDX-License-Identifier: MIT
// Every public operation of routekit's headers, in both orders, as a user
// calls them, from outside a routing and from inside one. Run as a test, and
// the one translation unit in which the static analyzer follows the
// headers' code to its full depth (the tests' own .clang-tidy keeps it from
// inlining that code into every test again).

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <routekit/callable_destination.hpp>
#include <routekit/destination.hpp>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_block.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/version.hpp>
#include <utility>
#include <vector>

namespace {

struct counter : routekit::destination<int> {
  int* taken;
  explicit counter(int& n) : taken(&n) {}
  bool distribute(const int& record) override {
    if (record % 2 != 0) return false;
    ++*taken;
    return true;
  }
};

template <class Order>
int exercise() {
  int taken = 0;
  routekit::router<int, Order> r;
  auto* const first = r.add_destination(counter(taken), 1);
  const counter copied(taken);
  auto* const second = r.add_destination(copied, 2);
  auto* const once = r.add_destination([](const int&) { return false; }, 3);
  r.set_default_destination([&taken](const int&) { taken += 100; });

  // Changes from inside a routing: a destination that removes another,
  // changes a priority, adds one, replaces the default and routes again.
  r.add_destination(
      [&](const int& record) {
        if (record != 4) return false;
        r.remove_destination(once);
        r.set_priority(first, 9);
        r.add_destination(counter(taken), 0);
        r.set_default_destination([](const int&) { return true; });
        static_cast<void>(r.route(6));
        return false;
      },
      5);

  const std::vector<int> records{1, 2, 3, 4};
  r.distribute(records.begin(), records.end());
  r.distribute(&records[1]);
  if (r.route(7) != r.default_handle()->dest) return -1;
  if (!r.contains(second) || r.find(second)->priority != 2 || r.size() != 4 || r.empty()) {
    return -1;
  }
  {
    const routekit::scoped_registration scoped(r, r.add_destination(counter(taken), 4));
    if (scoped.get() == nullptr) return -1;
  }
  routekit::scoped_registration released(r, second);
  static_cast<void>(released.release());
  {
    const routekit::scoped_block muted(r, second);
    if (!muted.blocking() || !r.blocked(second) || r.size() != 3) return -1;
  }
  auto owner = std::make_shared<int>(0);
  r.add_tracked_destination(owner, counter(taken), 1);
  owner.reset();
  if (r.blocked(second) || r.remove_expired() != 1 || r.size() != 4) return -1;

  // Records queued from this thread and delivered through the router, in
  // steps, one of them a range; a destination posts again from inside.
  {
    routekit::record_queue<int> queue;
    const int four = 4;
    if (!queue.post(2) || !queue.post(four) || !queue.emplace(6)) return -1;
    if (!queue.post(records.begin(), records.end())) return -1;
    if (!queue.try_post(8) || queue.size() != 8 || queue.empty()) return -1;
    if (queue.deliver(r, 3) != 3 || queue.deliver(r) != 5) return -1;
    if (!queue.post(1)) return -1;
    bool reposted = false;
    queue.deliver([&queue, &reposted](const int& n) { reposted = queue.post(n + 1); });
    if (!reposted) return -1;
    // Producers, one of them copied; the queue closes when both finish.
    {
      routekit::record_queue<int> produced;
      auto producer = produced.add_producer();
      auto other = producer;
      if (!producer.post(5) || !other.post(four) || !other.emplace(6)) return -1;
      if (!other.try_post(7) || !other.post(records.begin(), records.end())) return -1;
      producer = std::move(other);
      if (produced.closed()) return -1;
      producer.finish();
      if (!producer.finished() || !produced.closed() || producer.post(four)) return -1;
      if (produced.deliver(r) != 8) return -1;
    }
    static_cast<void>(queue.wait_for(std::chrono::milliseconds(0)));
    queue.close();
    if (queue.post(3) || queue.size() != 1 || queue.capacity() == 0) return -1;
  }

  routekit::router<int, Order> moved(std::move(r));
  r = std::move(moved);
  const typename routekit::router<int, Order>::destination_handle kept = r.handles()[0];
  r.remove_default_destination();
  r.clear();
  return kept.count != nullptr && *kept.count == 1 ? taken : -1;
}

}  // namespace

int main() try {
  const int heap = exercise<routekit::heap_order>();
  const int strict = exercise<routekit::priority_order>();
  return heap > 0 && heap == strict ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << e.what() << '\n';
  return 1;
}
