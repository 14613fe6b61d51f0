// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_FUZZ_SESSION_SUPPORT_HPP
#define ROUTEKIT_TESTS_FUZZ_SESSION_SUPPORT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>

// What the fuzzer's sessions share: their input, and how a check fails.
namespace routekit_fuzz {

// Reports a failed check and ends the run, so that libFuzzer keeps the input.
[[noreturn]] inline void check_failed(const char* file, int line, const char* condition) {
  std::cerr << file << ':' << line << ": check failed: " << condition << '\n';
  std::abort();
}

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

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : routekit_fuzz::check_failed(__FILE__, __LINE__, #condition))

#endif  // ROUTEKIT_TESTS_FUZZ_SESSION_SUPPORT_HPP
