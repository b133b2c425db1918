#!/usr/bin/env bash
# Memory of the app process over a day of use: bench_soak (soak.cpp) in the window on an
# Xvfb display of its own, inside a private D-Bus session and a private home, against a
# loopback Dovecot. It prints a line per round (PSS, RSS, anonymous memory, what glibc's
# allocator holds in use and free) and then, per kind of round, the PSS before the first
# round, after the first K and after all, and the growth per round over the second half
# against the limit of 0.02 MiB per round. Exit status 3 when a kind of round is over it.
#
# Usage: bench/footprint/soak.sh [path/to/bench_soak] [bench_soak arguments...]
#   default program: build-bench/bench/footprint/bench_soak, else build/bench/footprint/bench_soak
#   (configure with -DTOVRAND_BENCH=ON); default arguments: 60 fetches, 60 enable rounds.
#   The program itself: bench/footprint/soak.sh build/bench/footprint/bench_soak --app build/tovrand
#   (its rounds are resumes from sleep; see soak.cpp).
# The machine's load at the start and the end is printed with the figures.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
prog=
if [ $# -gt 0 ] && [ -x "$1" ] && [ ! -d "$1" ]; then prog=$1; shift; fi
if [ -z "$prog" ]; then
  for p in "$top/build-bench/bench/footprint/bench_soak" "$top/build/bench/footprint/bench_soak"; do
    if [ -x "$p" ]; then prog=$p; break; fi
  done
fi
[ -n "$prog" ] || { echo "no bench_soak (configure with -DTOVRAND_BENCH=ON and build it)" >&2; exit 1; }
command -v dovecot >/dev/null || { echo "dovecot is not on PATH" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.config" "$work/home/.local/share" "$work/home/.cache" "$work/run"
chmod 700 "$work/run"
load_before=$(cut -d" " -f1-3 /proc/loadavg)
status=0
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run \
  xvfb-run -a -s "-screen 0 1280x900x24 -noreset" dbus-run-session -- bash -c '
    # An unlocked keyring of its own: the program itself (--app) keeps the password there.
    eval "$(printf soak | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" >/dev/null || true
    for i in $(seq 50); do busctl --user status org.freedesktop.secrets >/dev/null 2>&1 && break; sleep 0.05; done
    exec "$@"' soak "$prog" "$@" 2>"$work/stderr" || status=$?
load_after=$(cut -d" " -f1-3 /proc/loadavg)
if [ "$status" != 0 ] && [ "$status" != 3 ]; then
  echo "bench_soak failed ($status); the end of its standard error:" >&2
  tail -n 30 "$work/stderr" >&2
fi
echo "load average (1, 5, 15 min) at the start: $load_before; at the end: $load_after; $(nproc) cores"
exit "$status"
