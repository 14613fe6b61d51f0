// SPDX-License-Identifier: MIT
// The queues of routekit 2.6.5 for the cold and warm rounds, compiled
// against that release's headers with `routekit` renamed (see
// CMakeLists.txt), so that one program runs them beside today's: the
// baseline, and the row that prices an order across producers, which
// stays put whatever today's queue becomes.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <thread>
#include <vector>

#include "queue_rounds.hpp"

namespace queue_rounds {

namespace {

template <class R>
using queue_of = routekit::record_queue<R>;
template <class R>
using router_of = routekit::router<R>;

}  // namespace

std::unique_ptr<contender> release_queue(const cell& c) {
  return record_queue_contender<queue_of, router_of>(c);
}

namespace {

// A record_queue per producer, delivered in turn, and one counter shared
// by all producers: each post first takes a number from it with a
// fetch-add and stores it in its record, the least an order across
// producers costs (a consumer merging by those numbers would cost more).
template <class R>
struct queue_per_producer {
  static constexpr int most = 4;
  routekit::record_queue<R> queues[most];
  alignas(64) std::atomic<std::uint64_t> tickets{0};
};

}  // namespace

std::unique_ptr<contender> release_queue_per_producer(const cell& c) {
  return for_size(c, [&]<class R>() {
    using queues = queue_per_producer<R>;
    if (c.producers > queues::most) std::abort();
    return make_contender<R, queues, routekit::router<R>>(
        c,
        [](queues& q, int p, std::size_t n) {
          routekit::record_queue<R>& own = q.queues[static_cast<std::size_t>(p)];
          for (std::size_t i = 0; i != n; ++i) {
            R r = make<R>(p, i);
            r.words[1] = q.tickets.fetch_add(1, std::memory_order_acq_rel);
            if (!own.post(r)) std::abort();
          }
        },
        [](queues& q, const routekit::router<R>& r) {
          std::size_t n = 0;
          for (auto& own : q.queues) n += own.deliver(r);
          if (n == 0) std::this_thread::yield();
          return n;
        });
  });
}

}  // namespace queue_rounds
