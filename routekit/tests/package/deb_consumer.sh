#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release packages with cpack, unpacks the .deb into a directory
# (dpkg-deb -x; nothing is installed on the machine), and checks what a user
# of the package gets: a consumer built through find_package and through
# pkg-config, the program printing its letters, the licence, and the
# reference.
#
# Usage: deb_consumer.sh BUILD_DIR WORK_DIR SOURCE_DIR CXX GENERATOR VERSION WITH_DOCS
set -euo pipefail
build=$1 work=$2 source=$3 cxx=$4 generator=$5 version=$6 with_docs=$7
rm -rf "$work" && mkdir -p "$work"

(cd "$build" && cpack -B "$work/packages" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work/packages" -maxdepth 1 -name "routekit_${version}_*.deb")
tgz=$(find "$work/packages" -maxdepth 1 -name "routekit-${version}-*.tar.gz")
[ -f "$deb" ] && [ -f "$tgz" ] || { echo "cpack made: $(ls "$work/packages")" >&2; exit 1; }
dpkg-deb --field "$deb" Package Version Description | sed 's/^/deb: /'
tar -tzf "$tgz" | grep '/include/routekit/router.hpp$' >/dev/null

dpkg-deb -x "$deb" "$work/root"
prefix=$work/root/usr
for file in include/routekit/router.hpp include/routekit/scoped_registration.hpp \
    lib/cmake/routekit/routekitConfig.cmake share/pkgconfig/routekit.pc bin/sports-store \
    share/doc/routekit/copyright share/doc/routekit/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "the .deb lacks $file" >&2; exit 1; }
done
grep -q 'MIT License' "$prefix/share/doc/routekit/copyright" || { echo "the copyright file is not the licence" >&2; exit 1; }
if [ "$with_docs" = ON ]; then
  for page in index.html classroutekit_1_1router.html classroutekit_1_1scoped__registration.html; do
    [ -f "$prefix/share/doc/routekit/html/$page" ] || { echo "the .deb's reference lacks $page" >&2; exit 1; }
  done
fi

"$prefix/bin/sports-store" | cmp - "$source/sports-store/tests/expected_output.txt"

ctest --build-and-test "$source/routekit/tests/package" "$work/find_package" \
  --build-generator "$generator" \
  --build-options -DCMAKE_CXX_COMPILER="$cxx" -DROUTEKIT_USE=find_package \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  --test-command consumer
bash "$source/routekit/tests/package/pkg_config_consumer.sh" "$cxx" "$prefix" \
  "$source/routekit/tests/package/consumer.cpp" "$work/pkg-config" "$version"
