#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the package consumer as a Meson project, with routekit
# found one of two ways:
#   subproject  a checkout in the consumer's subprojects/routekit, used
#               through the dependency its meson.build declares and overrides
#   pkg-config  an installed copy at PREFIX, through its routekit.pc
# and checks from Meson's own log that it found routekit that way, at the
# project's version.
#
# Usage: meson_consumer.sh subproject|pkg-config SOURCE_DIR WORK_DIR CXX VERSION [PREFIX]
set -euo pipefail
mode=$1 source=$2 work=$3 cxx=$4 version=$5 prefix=${6:-}
rm -rf "$work" && mkdir -p "$work/src"
cp "$source/routekit/tests/meson/meson.build" "$source/routekit/tests/package/consumer.cpp" "$work/src/"

case $mode in
  subproject)
    mkdir "$work/src/subprojects"
    ln -s "$source" "$work/src/subprojects/routekit"
    options=(--force-fallback-for=routekit)
    expected="Dependency routekit found: YES $version (overridden)"
    include="subprojects/routekit/routekit/include"
    ;;
  pkg-config)
    export PKG_CONFIG_PATH="$prefix/share/pkgconfig"
    options=(--wrap-mode=nofallback)
    expected="Run-time dependency routekit found: YES $version"
    include="$prefix/"
    ;;
  *)
    echo "usage: meson_consumer.sh subproject|pkg-config SOURCE_DIR WORK_DIR CXX VERSION [PREFIX]" >&2
    exit 2
    ;;
esac

CXX=$cxx meson setup "${options[@]}" "$work/build" "$work/src" >"$work/setup.log" 2>&1 ||
  { cat "$work/setup.log"; exit 1; }
grep -F "$expected" "$work/setup.log" ||
  { cat "$work/setup.log"; echo "Meson did not report: $expected" >&2; exit 1; }
# The consumer is compiled against that copy's headers.
grep -qF -- "$include" "$work/build/compile_commands.json" ||
  { echo "the consumer is not compiled against $include" >&2; exit 1; }
meson compile -C "$work/build" >"$work/compile.log" 2>&1 || { cat "$work/compile.log"; exit 1; }
"$work/build/consumer"
