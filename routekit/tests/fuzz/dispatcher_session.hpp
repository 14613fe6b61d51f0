// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_FUZZ_DISPATCHER_SESSION_HPP
#define ROUTEKIT_TESTS_FUZZ_DISPATCHER_SESSION_HPP

#include <cstddef>
#include <cstdint>

// Runs one fuzzer input (its first byte already read) on a dispatcher of
// two record types against a model; any check that fails aborts the
// program.
void fuzz_dispatcher(const std::uint8_t* data, std::size_t size);

#endif  // ROUTEKIT_TESTS_FUZZ_DISPATCHER_SESSION_HPP
