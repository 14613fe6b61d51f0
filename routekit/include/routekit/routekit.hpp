// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_ROUTEKIT_HPP
#define ROUTEKIT_ROUTEKIT_HPP

/// @file
/// All of routekit in one include: the router, its destinations, handles and
/// orders, connections, tracked destinations, scoped registrations and
/// scoped blocks, the shared router, the record queue and the dispatchers.

#include <routekit/callable_destination.hpp>
#include <routekit/concepts.hpp>
#include <routekit/connection.hpp>
#include <routekit/destination.hpp>
#include <routekit/destination_handle.hpp>
#include <routekit/dispatcher.hpp>
#include <routekit/order.hpp>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <routekit/scoped_block.hpp>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <routekit/shared_router_editor.hpp>
#include <routekit/shared_router_view.hpp>
#include <routekit/tracked_destination.hpp>
#include <routekit/version.hpp>

#endif  // ROUTEKIT_ROUTEKIT_HPP
