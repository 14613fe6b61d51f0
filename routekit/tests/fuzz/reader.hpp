// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_FUZZ_READER_HPP
#define ROUTEKIT_TESTS_FUZZ_READER_HPP

#include <cstddef>
#include <cstdint>

namespace routekit_fuzz {

// Reads a fuzzer's input a byte at a time; past its end, every byte is 0.
class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return size_ == 0; }
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace routekit_fuzz

#endif  // ROUTEKIT_TESTS_FUZZ_READER_HPP
