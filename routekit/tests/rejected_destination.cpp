// Compiled only by the rejection tests: each case must fail to compile with
// the router's own message.
#include <routekit/router.hpp>

struct not_derived {
  bool distribute(const int&) { return true; }
};

struct not_copyable : routekit::destination<int> {
  not_copyable() = default;
  not_copyable(const not_copyable&) = delete;
  bool distribute(const int&) override { return true; }
};

int main() {
  routekit::router<int> r;
#if defined(REJECTED_CASE_not_derived)
  r.add_destination(not_derived{}, 1);
#elif defined(REJECTED_CASE_not_copyable)
  r.add_destination(not_copyable{}, 1);
#elif defined(REJECTED_CASE_default_not_derived)
  r.set_default_destination(not_derived{});
#endif
}
