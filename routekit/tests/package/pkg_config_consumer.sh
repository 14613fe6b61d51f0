#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the consumer with nothing but the compiler and the flags
# that pkg-config gives for an installed routekit.
set -euo pipefail
compiler=$1 prefix=$2 source=$3 work=$4 version=$5
mkdir -p "$work"
export PKG_CONFIG_PATH="$prefix/share/pkgconfig"
test "$(pkg-config --modversion routekit)" = "$version"
# shellcheck disable=SC2046  # the flags are meant to split into words
"$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags routekit) \
  "$source" -o "$work/consumer"
"$work/consumer"
