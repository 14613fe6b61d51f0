// SPDX-License-Identifier: MIT
// Records of 8 types of 16 bytes, the types equally often, through 8
// destinations per type whose priorities interleave across the types (type
// k's at k, k + 8, ..., k + 56): each record is taken by the last of its
// type's destinations, so that every one of them is tried. Routed through:
// - a dispatcher (route(const V&));
// - the form users write today: the variant visited into a vector of
//   std::function per type, stopping at the first that returns true;
// - one router<V> whose 64 destinations each test the alternative first.
// And queued, single-threaded: a record_queue<V> posted to and delivered
// through a dispatcher, against a mutex and a std::deque of V, delivered
// by std::visit into the per-type vectors.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

template <int I>
struct kind {
  std::uint64_t key;
  std::uint64_t tag;
};
using event = std::variant<kind<0>, kind<1>, kind<2>, kind<3>, kind<4>, kind<5>, kind<6>, kind<7>>;
constexpr int types = 8;
constexpr int per_type = 8;
constexpr std::size_t batch = 1024;

std::uint64_t total = 0;

// Destination j of type I: declines, but for the last one (j == 0, the
// lowest priority), and adds the key either way.
template <int I>
auto handler(int j) {
  return [j](const kind<I>& r) {
    benchmark::DoNotOptimize(total += r.key);
    return j == 0;
  };
}
constexpr std::uint32_t priority_of(int type, int j) {
  return static_cast<std::uint32_t>(type + types * j);
}

// Record i: type i % types, key i.
template <std::size_t... I>
event record_at(std::uint64_t i, std::index_sequence<I...>) {
  event e;
  static_cast<void>(
      ((i % types == I && (e.emplace<I>(kind<static_cast<int>(I)>{i, I}), true)) || ...));
  return e;
}

std::vector<event> records() {
  std::vector<event> out;
  out.reserve(batch);
  for (std::uint64_t i = 0; i < batch; ++i)
    out.push_back(record_at(i, std::make_index_sequence<types>{}));
  return out;
}

template <std::size_t... I>
void fill(routekit::dispatcher<event>& d, std::index_sequence<I...>) {
  for (int j = 0; j != per_type; ++j) {
    (d.add_destination(handler<static_cast<int>(I)>(j), priority_of(static_cast<int>(I), j)), ...);
  }
}

// The vectors of std::function, in trying order (highest priority first).
template <class A>
using handlers = std::vector<std::function<bool(const A&)>>;
template <std::size_t... I>
auto tables(std::index_sequence<I...>) {
  std::tuple<handlers<kind<static_cast<int>(I)>>...> t;
  for (int j = per_type - 1; j >= 0; --j) {
    (std::get<I>(t).emplace_back(handler<static_cast<int>(I)>(j)), ...);
  }
  return t;
}
using table = decltype(tables(std::make_index_sequence<types>{}));

void visit_into(const table& t, const event& e) {
  std::visit(
      [&t](const auto& r) {
        using A = std::remove_cvref_t<decltype(r)>;
        for (const auto& f : std::get<handlers<A>>(t)) {
          if (f(r)) return;
        }
      },
      e);
}

template <std::size_t... I>
void fill_tested(routekit::router<event, routekit::priority_order>& r, std::index_sequence<I...>) {
  for (int j = 0; j != per_type; ++j) {
    (r.add_destination(
         [h = handler<static_cast<int>(I)>(j)](const event& e) {
           const auto* p = std::get_if<I>(&e);
           return p != nullptr && h(*p);
         },
         priority_of(static_cast<int>(I), j)),
     ...);
  }
}

void dispatcher_route(benchmark::State& state) {
  routekit::dispatcher<event> d;
  fill(d, std::make_index_sequence<types>{});
  const std::vector<event> in = records();
  for (auto _ : state) {
    for (const event& e : in) benchmark::DoNotOptimize(d.route(e));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(dispatcher_route);

void function_vectors_visited(benchmark::State& state) {
  const table t = tables(std::make_index_sequence<types>{});
  const std::vector<event> in = records();
  for (auto _ : state) {
    for (const event& e : in) visit_into(t, e);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(function_vectors_visited);

void router_of_the_variant(benchmark::State& state) {
  routekit::router<event, routekit::priority_order> r;
  fill_tested(r, std::make_index_sequence<types>{});
  const std::vector<event> in = records();
  for (auto _ : state) {
    r.distribute(in.begin(), in.end());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(router_of_the_variant);

void queue_through_dispatcher(benchmark::State& state) {
  routekit::dispatcher<event> d;
  fill(d, std::make_index_sequence<types>{});
  const std::vector<event> in = records();
  routekit::record_queue<event> q;
  for (auto _ : state) {
    for (const event& e : in) benchmark::DoNotOptimize(q.post(e));
    q.deliver(d);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(queue_through_dispatcher);

void mutex_deque_visited(benchmark::State& state) {
  const table t = tables(std::make_index_sequence<types>{});
  const std::vector<event> in = records();
  std::mutex m;
  std::deque<event> q;
  for (auto _ : state) {
    for (const event& e : in) {
      const std::lock_guard lock(m);
      q.push_back(e);
    }
    std::deque<event> taken;
    {
      const std::lock_guard lock(m);
      taken.swap(q);
    }
    for (const event& e : taken) visit_into(t, e);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(mutex_deque_visited);

}  // namespace
