// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_SANITIZED_HPP
#define ROUTEKIT_TESTS_SANITIZED_HPP

namespace routekit_test {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, where
// the stress tests run fewer rounds: both make threads several times
// slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

}  // namespace routekit_test

#endif  // ROUTEKIT_TESTS_SANITIZED_HPP
