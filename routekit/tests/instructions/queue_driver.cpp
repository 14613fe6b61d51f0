// SPDX-License-Identifier: MIT
// Records of 16 bytes routed through a router with one destination that
// adds the record's key to a volatile and takes it: directly, or posted to
// a record_queue in batches and then delivered through the same router, on
// one thread. queue_instructions.sh counts both; the difference is what the
// queue costs per record. `one_by_one` delivers the same records with
// deliver(r, 1) called in a loop, and `deliverer` runs only what each call
// of deliver pays to stop misuse (the note of the delivering thread, made
// and cleared), as many times as there are records.
//
// `backlog N` posts N blocks' worth of 128-byte records to a new queue,
// delivering none until the end: what each post costs must not grow with
// the blocks waiting for the delivery.
//
// Usage: queue_driver direct|queued|one_by_one|deliverer|records
//        queue_driver backlog BLOCKS

#include <cstdint>
#include <exception>
#include <iostream>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <string>
#include <vector>

namespace {

struct record {
  std::uint64_t key;
  std::uint64_t tag;
};

volatile std::uint64_t total = 0;

constexpr int rounds = 200;
constexpr std::uint64_t batch = 1000;

struct large {
  std::uint64_t words[16];  // NOLINT(*-avoid-c-arrays): a record of 128 bytes
};

// Posts `blocks` blocks' worth of records, then delivers them all.
void backlog(std::size_t blocks) {
  routekit::record_queue<large> queue;
  const std::size_t n = blocks * routekit::record_queue<large>::records_per_block;
  for (std::size_t i = 0; i != n; ++i) {
    large r{};
    r.words[0] = i;
    static_cast<void>(queue.post(r));
  }
  queue.deliver([](const large& r) { total = total + r.words[0]; });
}

}  // namespace

int main(int argc, char** argv) try {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "backlog" && argc == 3) {
    backlog(std::stoul(argv[2]));
    return 0;
  }
  if (mode == "records_per_block") {
    std::cout << routekit::record_queue<large>::records_per_block << '\n';
    return 0;
  }
  if (mode == "records") {
    std::cout << rounds * batch << '\n';
    return 0;
  }
  if (mode != "direct" && mode != "queued" && mode != "one_by_one" && mode != "deliverer") {
    std::cerr << "usage: " << argv[0] << " direct|queued|one_by_one|deliverer|records\n";
    return 2;
  }
  routekit::router<record> router;
  router.add_destination(
      [](const record& r) {
        total = total + r.key;
        return true;
      },
      1);
  std::vector<record> records;
  for (std::uint64_t i = 0; i < batch; ++i) records.push_back({i, i * 3});
  routekit::record_queue<record> queue;
  // One round first, outside the comparison's difference: the queue's
  // blocks are allocated there, and reused from then on, as in a steady
  // state.
  for (const record& r : records) static_cast<void>(queue.post(r));
  queue.deliver(router);
  for (int round = 0; round < rounds; ++round) {
    if (mode == "direct") {
      for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
    } else if (mode == "deliverer") {
      routekit::detail::queue_deliverer deliverer;
      for (std::uint64_t i = 0; i != batch; ++i) {
        const routekit::detail::queue_deliverer::scope delivering(deliverer);
      }
      for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
    } else if (mode == "one_by_one") {
      for (const record& r : records) static_cast<void>(queue.post(r));
      while (queue.deliver(router, 1) != 0) {
      }
    } else {
      for (const record& r : records) static_cast<void>(queue.post(r));
      queue.deliver(router);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << e.what() << '\n';
  return 1;
}
