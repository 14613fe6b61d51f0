#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a code file of the repository (a header, a source, a CMake file
# or a script) lacks the SPDX-License-Identifier line among its first lines.
#
# Usage: tools/check_licence_headers.sh [REPOSITORY]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
missing=0
while IFS= read -r -d '' file; do
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX-License-Identifier line: $file" >&2
    missing=1
  fi
done < <(find . \( -path ./.git -o -path './build*' -o -path ./fuzz-found \) -prune -o -type f \
  \( -name '*.hpp' -o -name '*.cpp' -o -name CMakeLists.txt -o -name '*.cmake' \
     -o -name '*.cmake.in' -o -name '*.sh' -o -name '*.py' -o -name meson.build -o -path ./.ci/run \) -print0)
exit "$missing"
