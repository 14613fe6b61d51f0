// SPDX-License-Identifier: MIT
// Runs every_operation.cpp compiled into a shared library, where routing
// reaches its thread-local bookkeeping through position-independent code.

int routekit_every_operation_main();

int main() { return routekit_every_operation_main(); }
