// SPDX-License-Identifier: MIT
// Compiled only by the rejection tests: each case must fail to compile with
// the router's own message.
#include <memory>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <string>
#include <variant>
#include <vector>

// Each case in main is a misuse chosen by defining one REJECTED_CASE_ macro, and the compiler's
// refusal is the result, so nothing here is meant to run. The cases form one #if chain, so a
// single branch is compiled even if several macros are defined. With none defined, only the types
// and an unused router remain. The types above main are arguments that each break one requirement,
// while the rest of each call is kept valid so that the refusal has one cause.
struct not_derived {
  bool distribute(const int&) { return true; }
};

// Deleting the copy constructor also suppresses the implicit move, so even a temporary cannot be
// transferred. The base and the override are right, which leaves copying as the only fault.
struct not_copyable : routekit::destination<int> {
  not_copyable() = default;
  not_copyable(const not_copyable&) = delete;
  bool distribute(const int&) override { return true; }
};

// A temporary of this type can be moved from, so only a named object shows the refusal.
struct move_only : routekit::destination<int> {
  move_only() = default;
  move_only(const move_only&) = delete;
  move_only(move_only&&) = default;
  bool distribute(const int&) override { return true; }
};

// Converts to and from nothing else used here, so it serves as wrong record, wrong result and
// unbuildable element.
struct text {};

int main() {
  routekit::router<int> r;
#if defined(REJECTED_CASE_not_derived)
  r.add_destination(not_derived{}, 1);
#elif defined(REJECTED_CASE_not_copyable)
  r.add_destination(not_copyable{}, 1);
#elif defined(REJECTED_CASE_default_not_derived)
  r.set_default_destination(not_derived{});
#elif defined(REJECTED_CASE_move_only_lvalue)
  // Naming the object makes the argument an lvalue, which would need the deleted copy; move_only{}
  // would not.
  move_only kept;
  r.add_destination(kept, 1);
#elif defined(REJECTED_CASE_callable_wrong_record)
  r.add_destination([](const text&) { return true; }, 1);
#elif defined(REJECTED_CASE_callable_wrong_result)
  // Takes the right record but returns void, so there is no answer to whether it was taken.
  r.add_destination([](const int&) {}, 1);
#elif defined(REJECTED_CASE_default_callable_wrong_result)
  r.set_default_destination([](const int&) { return text{}; });
#elif defined(REJECTED_CASE_distribute_record)
  // distribute expects a position, such as &record, not the record itself.
  const int record = 3;
  r.distribute(record);
#elif defined(REJECTED_CASE_distribute_other_type)
  routekit::router<long> longs;
  // Reading 3.9 as a long would silently give 3.
  const std::vector<double> values{3.9};
  longs.distribute(values.begin());
#elif defined(REJECTED_CASE_distribute_prvalue)
  // Dereferencing this iterator yields a temporary proxy that converts to bool, not a reference to
  // a stored bool.
  std::vector<bool> flags{true};
  routekit::router<bool> bools;
  bools.distribute(flags.begin());
#elif defined(REJECTED_CASE_shared_not_derived)
  routekit::shared_router<int> shared;
  shared.add_destination(not_derived{}, 1);
#elif defined(REJECTED_CASE_shared_batch_not_derived)
  routekit::shared_router<int> shared;
  // The lambda is generic, so its body is checked only once modify supplies the batch type.
  shared.modify([](auto& batch) { batch.add_destination(not_derived{}, 1); });
#elif defined(REJECTED_CASE_shared_distribute_record)
  const routekit::shared_router<int> shared;
  const int record = 3;
  shared.distribute(record);
#elif defined(REJECTED_CASE_shared_route_other_type)
  const routekit::shared_router<long> shared;
  shared.route(3.9);
#elif defined(REJECTED_CASE_route_other_type)
  routekit::router<long> longs;
  longs.route(3.9);
#elif defined(REJECTED_CASE_route_base_of_record)
  // The reverse of routing a derived record through a router of its base: a base has no derived
  // part to refer to.
  struct base {};
  struct derived : base {};
  routekit::router<derived> r_derived;
  r_derived.route(base{});
#elif defined(REJECTED_CASE_queue_post_other_type)
  routekit::record_queue<text> texts;
  texts.post(3);
#elif defined(REJECTED_CASE_queue_post_derived)
  struct base {};
  struct derived : base {};
  routekit::record_queue<base> bases;
  // Storing this as a base would slice off the derived part.
  bases.post(derived{});
#elif defined(REJECTED_CASE_queue_range_other_type)
  routekit::record_queue<long> longs;
  // Even int to long, which loses no value, is refused.
  const std::vector<int> ints{1};
  longs.post(ints.begin(), ints.end());
#elif defined(REJECTED_CASE_queue_emplace_unbuildable)
  routekit::record_queue<text> texts;
  texts.emplace(3);
#elif defined(REJECTED_CASE_queue_deliver_other_router)
  routekit::record_queue<long> longs;
  longs.deliver(r);
#elif defined(REJECTED_CASE_queue_deliver_other_shared_router)
  routekit::record_queue<long> longs;
  routekit::shared_router<int> shared;
  longs.deliver(shared);
#elif defined(REJECTED_CASE_shared_tracked_not_derived)
  routekit::shared_router<int> shared;
  shared.add_tracked_destination(std::make_shared<int>(1), not_derived{}, 1);
#elif defined(REJECTED_CASE_shared_batch_tracked_not_derived)
  routekit::shared_router<int> shared;
  shared.modify([](auto& batch) {
    batch.add_tracked_destination(std::make_shared<int>(1), not_derived{}, 1);
  });
#elif defined(REJECTED_CASE_scoped_registration_of_other_type)
  const routekit::scoped_registration<routekit::record_queue<int> > registration;
#elif defined(REJECTED_CASE_scoped_registration_other_order)
  routekit::shared_router<int, routekit::priority_order> ordered;
  routekit::scoped_registration<routekit::shared_router<int> > member;
  // The callable and record type are fine; only the order in the router's type differs from the
  // registration's.
  member = {ordered, ordered.add_destination([](const int&) { return true; }, 1)};
#elif defined(REJECTED_CASE_scoped_registration_other_order_router)
  routekit::scoped_registration<routekit::router<int, routekit::priority_order> > member;
  member = {r, r.add_destination([](const int&) { return true; }, 1)};
#elif defined(REJECTED_CASE_queue_deliver_wrong_callable)
  routekit::record_queue<long> longs;
  longs.deliver([](const text&) {});
#elif defined(REJECTED_CASE_dispatcher_generic_callable)
  routekit::dispatcher<std::variant<int, std::string> > d;
  // Accepts int and std::string alike, so its parameter cannot pick one alternative.
  d.add_destination([](const auto&) { return true; }, 1);
#elif defined(REJECTED_CASE_dispatcher_callable_of_no_alternative)
  routekit::shared_dispatcher<std::variant<int, std::string> > d;
  // An int would convert to double, but double is not itself an alternative.
  d.add_destination([](const double&) { return true; }, 1);
#elif defined(REJECTED_CASE_dispatcher_router_for_other)
  routekit::dispatcher<std::variant<int, std::string> > d;
  d.router_for<long>();
#elif defined(REJECTED_CASE_dispatcher_repeated_type)
  routekit::dispatcher<std::variant<int, int> > d;
  // Calling a member forces instantiation, and the cast keeps a dropped result from being what is
  // reported.
  static_cast<void>(d.size());
#elif defined(REJECTED_CASE_queue_results_ignored)
  // Six results dropped, each of which must be reported.
  routekit::record_queue<long> longs;
  const std::vector<long> values{1, 2};
  longs.post(1L);
  longs.try_post(1L);
  longs.emplace(1);
  longs.post(values.begin(), values.end());
  // Naming this producer uses its result, so only the post through it and the later unnamed
  // add_producer() count among the six.
  auto producer = longs.add_producer();
  producer.post(1L);
  longs.add_producer();
#elif defined(REJECTED_CASE_member_returning_void)
  struct widget {
    void on(const int&) {}
  } w;
  r.add_destination(&widget::on, &w, 1);
#elif defined(REJECTED_CASE_queue_posts_of_no_alternative)
  // Three refusals, each of which must be reported: a type that is no
  // alternative, one that converts to one, and one that appears twice.
  {
    routekit::record_queue<std::variant<int, std::string> > values;
    static_cast<void>(values.post(2.5));
  }
  {
    routekit::record_queue<std::variant<long, std::string> > values;
    // The literal converts to std::string but is not one.
    static_cast<void>(values.try_post("text"));
  }
  {
    routekit::record_queue<std::variant<int, int> > values;
    static_cast<void>(values.post(1));
  }
#elif defined(REJECTED_CASE_dispatcher_routes_of_no_alternative)
  // Two refusals, each of which must be reported.
  {
    routekit::dispatcher<std::variant<int, std::string> > d;
    d.route("text");
  }
  {
    // Derives from an alternative without being one.
    struct special : text {};
    routekit::dispatcher<std::variant<int, text> > d;
    d.route(special{});
  }
#endif
}
