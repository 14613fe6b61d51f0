// SPDX-License-Identifier: MIT
// Records of 8 types of 16 bytes, all types equally often, each type with
// one destination that adds the record's key to a volatile and takes it,
// routed through a dispatcher and the ways it is measured against (an
// unbounded record_queue's too). dispatcher_instructions.sh counts the
// pairs; each mode routes the same 102,400 records.
//
// Usage: dispatcher_driver MODE, MODE one of
//   typed        each record, of its own type, through its type's router
//   alternative  the same, through the dispatcher's route(const A&)
//   typed_variant each record as a variant whose type is known, through
//                router_for<A>().route(std::get<A>(v))
//   variant      each record as the variant, through route(const V&)
//   queue_switch the variants through a record_queue, delivered by a
//                hand-written switch on index() into the same routers
//   queue        the same queue delivered through the dispatcher
//   queue_one    a record_queue of one type through its router
//   member_lambda, member_bound, member_fixed
//                the records of one type through a router whose one
//                destination calls a member function: through a lambda
//                capturing the object, bound with add_destination(&C::f,
//                object, priority), or with add_destination<&C::f>
//   all          every mode above in turn, each counted as a part of its
//                own when run under callgrind
//   records      prints the number of records

#include <valgrind/callgrind.h>
#include <cstdint>
#include <exception>
#include <iostream>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <string>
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
using dispatcher = routekit::dispatcher<event>;

volatile std::uint64_t total = 0;

constexpr int rounds = 100;
constexpr std::size_t batch = 1024;

template <std::size_t... I>
void add_destinations(dispatcher& d, std::index_sequence<I...>) {
  (d.add_destination(
       [](const kind<static_cast<int>(I)>& r) {
         total = total + r.key;
         return true;
       },
       1),
   ...);
}

// The records of one type, and all of them as variants, types in turn.
// The records of type I, as themselves and as variants.
template <std::size_t I>
std::vector<kind<static_cast<int>(I)>> typed_records() {
  std::vector<kind<static_cast<int>(I)>> out;
  for (std::uint64_t i = 0; i < batch / 8; ++i) out.push_back({i, I});
  return out;
}
template <std::size_t I>
std::vector<event> typed_variants() {
  std::vector<event> out;
  for (const auto& r : typed_records<I>()) out.emplace_back(std::in_place_index<I>, r);
  return out;
}

// Record i of the mixed records: type i % 8, key i.
template <std::size_t... I>
event mixed_record(std::uint64_t i, std::index_sequence<I...>) {
  event e;
  static_cast<void>(((i % 8 == I && (e.emplace<I>(kind<static_cast<int>(I)>{i, I}), true)) || ...));
  return e;
}

std::vector<event> variant_records() {
  std::vector<event> out;
  for (std::uint64_t i = 0; i < batch; ++i)
    out.push_back(mixed_record(i, std::make_index_sequence<8>{}));
  return out;
}

// Each type's records in turn: as themselves through their router (0) or
// the dispatcher's route(const A&) (1); as variants, their type known,
// through router_for<A>().route(std::get<A>(v)) (2); or all the types
// mixed, through route(const V&) (3). Every way builds the same records,
// so that only the routing differs. Neither is inlined, so that what the
// compiler makes of their loops does not depend on their caller.
[[gnu::noinline]] void route_mixed(const dispatcher& d, const std::vector<event>& mixed) {
  for (int round = 0; round < rounds; ++round) {
    for (const event& e : mixed) static_cast<void>(d.route(e));
  }
}

template <std::size_t... I>
[[gnu::noinline]] void route_typed(const dispatcher& d, std::index_sequence<I...>, int way) {
  const auto records = std::make_tuple(typed_records<I>()...);
  const auto variants = std::make_tuple(typed_variants<I>()...);
  const std::vector<event> mixed = variant_records();
  if (way == 3) {
    route_mixed(d, mixed);
    return;
  }
  for (int round = 0; round < rounds; ++round) {
    (([&] {
       using type = kind<static_cast<int>(I)>;
       if (way == 0) {
         for (const type& r : std::get<I>(records)) {
           static_cast<void>(d.router_for<type>().route(r));
         }
       } else if (way == 1) {
         for (const type& r : std::get<I>(records)) static_cast<void>(d.route(r));
       } else {
         for (const event& e : std::get<I>(variants)) {
           static_cast<void>(d.router_for<type>().route(std::get<I>(e)));
         }
       }
     }()),
     ...);
  }
}

// A hand-written delivery: a switch on the index into the same routers.
struct by_switch {
  const dispatcher* d;
  template <std::size_t I>
  void one(const event& e) const {
    static_cast<void>(d->router_for<kind<static_cast<int>(I)>>().route(*std::get_if<I>(&e)));
  }
  void operator()(const event& e) const {
    switch (e.index()) {
      case 0:
        return one<0>(e);
      case 1:
        return one<1>(e);
      case 2:
        return one<2>(e);
      case 3:
        return one<3>(e);
      case 4:
        return one<4>(e);
      case 5:
        return one<5>(e);
      case 6:
        return one<6>(e);
      case 7:
        return one<7>(e);
      default:
        return;
    }
  }
};

template <class Queue, class Records, class Deliver>
void queued(Queue& q, const Records& records, Deliver&& deliver) {
  // One round first, where the queue's blocks are allocated.
  for (int round = 0; round <= rounds; ++round) {
    for (const auto& r : records) static_cast<void>(q.post(r));
    q.deliver(deliver);
  }
}

// An object whose member function a router calls for each record.
struct target {
  std::uint64_t sum = 0;
  bool take(const kind<0>& r) {
    sum += r.key;
    return true;
  }
};

// The records of type 0 routed through a router whose one destination
// calls target::take: through a lambda capturing the object (0), bound as
// a member pointer held at run time (1), or named as a template argument
// (2). Not inlined, so that the three loops are compiled alike.
[[gnu::noinline]] void route_to_member(int way) {
  target t;
  routekit::router<kind<0>> r;
  if (way == 0) {
    r.add_destination([p = &t](const kind<0>& k) { return p->take(k); }, 1);
  } else if (way == 1) {
    r.add_destination(&target::take, &t, 1);
  } else {
    r.add_destination<&target::take>(&t, 1);
  }
  const std::vector<kind<0>> records = typed_records<0>();
  for (int round = 0; round < rounds; ++round) {
    for (const kind<0>& k : records) static_cast<void>(r.route(k));
  }
  total = total + t.sum;
}

// Runs one mode, from an empty dispatcher to its end.
void run(const std::string& mode) {
  if (mode == "member_lambda" || mode == "member_bound" || mode == "member_fixed") {
    route_to_member(mode == "member_lambda" ? 0 : mode == "member_bound" ? 1 : 2);
    return;
  }
  dispatcher d;
  add_destinations(d, std::make_index_sequence<8>{});
  if (mode == "typed" || mode == "alternative" || mode == "typed_variant" || mode == "variant") {
    const int way = mode == "typed"           ? 0
                    : mode == "alternative"   ? 1
                    : mode == "typed_variant" ? 2
                                              : 3;
    route_typed(d, std::make_index_sequence<8>{}, way);
  } else if (mode == "queue" || mode == "queue_switch") {
    routekit::record_queue<event> q;
    const std::vector<event> records = variant_records();
    if (mode == "queue") {
      queued(q, records, d);
    } else {
      queued(q, records, by_switch{&d});
    }
  } else {
    routekit::record_queue<kind<0>> q;
    std::vector<kind<0>> records(batch, kind<0>{1, 0});
    queued(q, records, d.router_for<kind<0>>());
  }
}

const char* const modes[] = {"typed",        "alternative", "typed_variant", "variant",
                             "queue_switch", "queue",       "queue_one",     "member_lambda",
                             "member_bound", "member_fixed"};

}  // namespace

int main(int argc, char** argv) try {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "records") {
    std::cout << rounds * batch << '\n';
    return 0;
  }
  if (mode == "all") {
    // Under callgrind, each mode's count is dumped as a part of its own.
    CALLGRIND_ZERO_STATS;
    for (const char* each : modes) {
      run(each);
      CALLGRIND_DUMP_STATS_AT(each);
    }
    return 0;
  }
  for (const char* each : modes) {
    if (mode == each) {
      run(mode);
      return 0;
    }
  }
  std::cerr << "usage: " << argv[0]
            << " typed|alternative|typed_variant|variant|queue_switch|queue|queue_one|"
               "member_lambda|member_bound|member_fixed|all|records\n";
  return 2;
} catch (const std::exception& e) {
  std::cerr << e.what() << '\n';
  return 1;
}
