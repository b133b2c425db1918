#!/usr/bin/env bash
# Builds the Debian package from a release build of its own (build-package/, BUILD_DIR
# overrides), without the tests and without the test hooks, and checks it with lintian, which
# must report no errors. Prints the package's path. Works in a fresh clone: the page's
# packages are installed first when missing. The package carries its build time as the
# floor of any update manifest's signing time (SOURCE_DATE_EPOCH, else the last commit's
# time, else now; TOVRAND_BUILD_UNIX_TIME set by the caller wins).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-package}
if [ ! -d ui/node_modules ]; then
  (cd ui && npm ci --no-audit --no-fund >/dev/null)
fi
if [ -z "${TOVRAND_BUILD_UNIX_TIME:-}" ]; then
  TOVRAND_BUILD_UNIX_TIME=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
fi
export TOVRAND_BUILD_UNIX_TIME
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTOVRAND_TEST_HOOKS=OFF -DTOVRAND_SHARED_CORE=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tovrand >/dev/null
rm -f "$BUILD_DIR"/tovrand-app_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/tovrand-app_*.deb)
lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v "running with root privileges" >&2)
echo "$deb"
