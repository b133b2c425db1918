#!/usr/bin/env bash
# Builds the Debian package from build/ (BUILD_DIR overrides) and checks it with lintian,
# which must report no errors. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
rm -f "$BUILD_DIR"/tovrand-app_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/tovrand-app_*.deb)
lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v "running with root privileges" >&2)
echo "$deb"
