#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release packages with cpack, unpacks the .debs into directories
# (dpkg-deb -x; nothing is installed on the machine), and checks what a user
# of each gets. The library's package: the headers, the CMake package, the
# pkg-config file, the licence, the documents the README links and the
# reference, no program, for every architecture; a consumer built from it
# through find_package and through pkg-config. The program's package: sports-store printing its letters, and
# its licence.
#
# Usage: deb_consumer.sh BUILD_DIR WORK_DIR SOURCE_DIR CXX GENERATOR VERSION WITH_DOCS
set -euo pipefail
build=$1 work=$2 source=$3 cxx=$4 generator=$5 version=$6 with_docs=$7
rm -rf "$work" && mkdir -p "$work"

(cd "$build" && cpack -B "$work/packages" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
made=$(cd "$work/packages" && ls)
package() {
  local found
  found=$(find "$work/packages" -maxdepth 1 -name "$1")
  [ -f "$found" ] || { echo "cpack made no $1, only: $made" >&2; exit 1; }
  echo "$found"
}
deb=$(package "routekit_${version}_all.deb")
tgz=$(package "routekit-${version}-*.tar.gz")
program_deb=$(package "sports-store_${version}_*.deb")
program_tgz=$(package "sports-store-${version}-*.tar.gz")
for p in "$deb" "$program_deb"; do
  dpkg-deb --field "$p" Package Version Architecture Depends Description | sed 's/^/deb: /'
done

# Each package says what it is in its summary line (the description's
# first line; read whole, since a pipe into head could end dpkg-deb early,
# which pipefail would count as a failure).
library_description=$(dpkg-deb --field "$deb" Description)
[[ ${library_description%%$'\n'*} == *'router of records'* ]] ||
  { echo "the library's .deb does not describe the library" >&2; exit 1; }
program_description=$(dpkg-deb --field "$program_deb" Description)
[[ ${program_description%%$'\n'*} == *'sale letters'* ]] ||
  { echo "the program's .deb does not describe the program" >&2; exit 1; }

# The library's packages hold the library and no program.
tar -tzf "$tgz" | grep '/include/routekit/router.hpp$' >/dev/null
if tar -tzf "$tgz" | grep -E '/bin/|sports-store'; then
  echo "the library's .tar.gz holds the program" >&2
  exit 1
fi
if dpkg-deb --contents "$deb" | grep -E '/bin/|sports-store'; then
  echo "the library's .deb holds the program" >&2
  exit 1
fi
tar -tzf "$program_tgz" | grep '/bin/sports-store$' >/dev/null

dpkg-deb -x "$deb" "$work/root"
prefix=$work/root/usr
for file in include/routekit/router.hpp include/routekit/scoped_registration.hpp \
    lib/cmake/routekit/routekitConfig.cmake share/pkgconfig/routekit.pc \
    share/doc/routekit/copyright share/doc/routekit/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "the .deb lacks $file" >&2; exit 1; }
done
grep -q 'MIT License' "$prefix/share/doc/routekit/copyright" || { echo "the copyright file is not the licence" >&2; exit 1; }
# What the installed README links is installed beside it: the guide, the
# testing and benchmark notes, the examples.
cmake -DDOC_DIR="$prefix/share/doc/routekit" -P "$source/routekit/tests/package/installed_links.cmake"
if [ "$with_docs" = ON ]; then
  for page in index.html classroutekit_1_1router.html classroutekit_1_1scoped__registration.html; do
    [ -f "$prefix/share/doc/routekit/html/$page" ] || { echo "the .deb's reference lacks $page" >&2; exit 1; }
  done
fi

dpkg-deb -x "$program_deb" "$work/program"
grep -q 'MIT License' "$work/program/usr/share/doc/sports-store/copyright" ||
  { echo "the program's .deb lacks its licence" >&2; exit 1; }
"$work/program/usr/bin/sports-store" | cmp - "$source/sports-store/tests/expected_output.txt"

ctest --build-and-test "$source/routekit/tests/package" "$work/find_package" \
  --build-generator "$generator" \
  --build-options -DCMAKE_CXX_COMPILER="$cxx" -DROUTEKIT_USE=find_package \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  --test-command consumer
bash "$source/routekit/tests/package/pkg_config_consumer.sh" "$cxx" "$prefix" \
  "$source/routekit/tests/package/consumer.cpp" "$work/pkg-config" "$version"
