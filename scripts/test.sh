#!/usr/bin/env bash
# Sets everything up, builds and runs every test: native (ctest, inside a private D-Bus
# session with an unlocked keyring and an Xvfb display), the page's unit tests and the
# browser tests. Exits non-zero when any test fails.
# TOVRAND_SANITIZE_TESTS=1 adds one pass of the native tests under ASan/UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
python3 scripts/check-layers.py
bash scripts/build.sh

export TOVRAND_TEST_ARTIFACTS="$ROOT/test-artifacts"
mkdir -p "$TOVRAND_TEST_ARTIFACTS"

# A private home and runtime folder: nothing touches the real ones.
export HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d) XDG_CONFIG_HOME=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"

# Runs a command inside a private session bus with gnome-keyring unlocked (the Secret Service).
in_session() {
  dbus-run-session -- bash -c '
    eval "$(printf "ci-password" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null 2>&1 || true
    for i in $(seq 50); do busctl --user status org.freedesktop.secrets >/dev/null 2>&1 && break; sleep 0.05; done
    "$@"' in_session "$@" 2> >(grep -v "^dbus-daemon" >&2)
}

# Every stage runs even when one before it failed; the names of the failed stages and tests are
# printed again at the very end, where a log's tail shows them.
failed=()
run_stage() {
  local name=$1; shift
  "$@" || failed+=("$name")
}
ctest_failures() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && sed 's/^/  /' "$log" || true
}

# -noreset: the display is shared by every test process; without it the server resets when the
# last of them disconnects, and one that connects just then is refused.
run_stage "native tests" in_session xvfb-run -a -s "-screen 0 1280x900x24 -noreset" ctest --test-dir build --output-on-failure -j8 --timeout 600
run_stage "page unit tests" bash -c 'cd ui && npm test --silent'
run_stage "helper script tests" bash -c 'cd helper && node --test'
if [ -f ui/e2e/run.mjs ]; then
  run_stage "browser tests" bash -c 'cd ui && node e2e/run.mjs'
fi

if [ "${TOVRAND_SANITIZE_TESTS:-0}" = 1 ]; then
  BUILD_DIR=build-asan CMAKE_FLAGS="-DTOVRAND_SANITIZE=ON -DTOVRAND_GUI=OFF" BUILD_TYPE=Debug bash scripts/build.sh
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_stage "sanitizer tests" in_session ctest --test-dir build-asan --output-on-failure -j8 --timeout 600
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "Failed: ${failed[*]}"
  for stage in "${failed[@]}"; do
    case $stage in
      "native tests") ctest_failures build ;;
      "sanitizer tests") ctest_failures build-asan ;;
    esac
  done
  exit 1
fi
echo "All tests passed."
