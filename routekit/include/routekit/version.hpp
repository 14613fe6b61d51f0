// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_VERSION_HPP
#define ROUTEKIT_VERSION_HPP

/// @file
/// routekit's version, and the language check every routekit header makes.

/// routekit's major version: changes that break callers raise it.
#define ROUTEKIT_VERSION_MAJOR 3
/// routekit's minor version: additions that keep callers working raise it.
#define ROUTEKIT_VERSION_MINOR 1
/// routekit's patch version: fixes raise it.
#define ROUTEKIT_VERSION_PATCH 1

// routekit is C++20 (concepts, <concepts>). An older language level gets one
// line saying so, and the routekit headers then declare nothing, rather than
// a page of errors from inside them.
#if defined(_MSVC_LANG)
#define ROUTEKIT_CPLUSPLUS _MSVC_LANG
#else
/// The compiler's language level (MSVC reports it in `_MSVC_LANG`).
#define ROUTEKIT_CPLUSPLUS __cplusplus
#endif
#if ROUTEKIT_CPLUSPLUS < 202002L
#error "routekit needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#define ROUTEKIT_HAS_CXX20 0
#else
/// 1 when the compiler's language level is C++20 or later, as routekit needs.
#define ROUTEKIT_HAS_CXX20 1
#endif

#endif  // ROUTEKIT_VERSION_HPP
