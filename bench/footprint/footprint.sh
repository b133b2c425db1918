#!/usr/bin/env bash
# Start-up and idle memory of the window, against Geary on the same display in the same run,
# with a bare web view (bench/footprint/blank_view.c: one window, one WebKit view, a small
# static page) beside them: the part of the figures any program whose window is a web page
# pays before its page does anything.
#
# Each start runs in a fresh home (so both programs meet their first run) on one Xvfb
# display, inside one private D-Bus session with an unlocked keyring. The three programs
# alternate. For each start the probe (probe.c) reports, from exec: the window mapped; the
# first frame with the window's content (the frame from which the window matches the look
# it settles on, from a timeline of screen grabs); the frame it settles on; and the summed
# RSS, PSS and USS of the program's process tree (program, web process, network process) at
# the idle moments. The machine's load at the start and end is printed with the figures: on
# a busy machine the times stretch, the ratios of one run less so. The program runs on
# settings whose every remote endpoint is a closed loopback port (bench/common/
# loopback_settings.py): nothing it does at start, such as its update check, leaves the machine.
#
# Usage: bench/footprint/footprint.sh [path/to/tovrand]   (default: build/tovrand)
# Measure the program as it ships: a build configured with -DTOVRAND_SHARED_CORE=OFF (the
# packaged program's static core), not the development build's shared one.
# Environment: RUNS (5), MOMENTS (seconds, "10,60"), SETTLE (seconds, 6: the settled
# frame is the one on screen then), GEARY (geary).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
ours=$(realpath "${1:-$top/build/tovrand}")
runs=${RUNS:-5}
moments=${MOMENTS:-10,60}
settle=${SETTLE:-6}
geary=${GEARY:-geary}

[ -x "$ours" ] || { echo "no program at $ours (build it first)" >&2; exit 1; }
if ! command -v "$geary" >/dev/null; then
  flock /tmp/apt.lock apt-get install -y geary >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/bench/common/loopback_settings.py" >"$work/settings.json"
cc -O2 -o "$work/probe" "$here/probe.c" -lX11
# shellcheck disable=SC2046
cc -O2 -o "$work/blank_view" "$here/blank_view.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

export FOOTPRINT_WORK=$work FOOTPRINT_OURS=$ours FOOTPRINT_GEARY=$geary FOOTPRINT_RUNS=$runs
export FOOTPRINT_MOMENTS=$moments FOOTPRINT_SETTLE=$settle FOOTPRINT_SETTINGS=$work/settings.json
load_before=$(cut -d" " -f1-3 /proc/loadavg)
xvfb-run -a -s "-screen 0 1280x900x24 -noreset" dbus-run-session -- bash -c '
  set -euo pipefail
  # The keyring lives in a home of its own: one left in the real home by another program,
  # under another password, stays locked, and Geary then waits for a prompt before its window.
  mkdir -p "$FOOTPRINT_WORK/keyring/.local/share"
  eval "$(printf bench | HOME=$FOOTPRINT_WORK/keyring XDG_DATA_HOME=$FOOTPRINT_WORK/keyring/.local/share \
    gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" >/dev/null || true
  one() {  # name program...
    local name=$1; shift
    local home; home=$(mktemp -d "$FOOTPRINT_WORK/home.XXXX")
    mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
    local line
    line=$(HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
      "$FOOTPRINT_WORK/probe" -s "$FOOTPRINT_SETTLE" "$FOOTPRINT_MOMENTS" -- "$@" 2>/dev/null </dev/null | tail -n 1)
    echo "$name $line" | tee -a "$FOOTPRINT_WORK/results"
    rm -rf "$home"
  }
  for i in $(seq "$FOOTPRINT_RUNS"); do
    one tovrand env TOVRAND_CONFIG="$FOOTPRINT_SETTINGS" "$FOOTPRINT_OURS"
    one blank "$FOOTPRINT_WORK/blank_view"
    one geary "$FOOTPRINT_GEARY"
  done
'

load_after=$(cut -d" " -f1-3 /proc/loadavg)
echo "load average (1, 5, 15 min) at the start: $load_before; at the end: $load_after; $(nproc) cores"
python3 - "$work/results" "$moments" <<'EOF'
import re, statistics, sys
rows = {"tovrand": [], "blank": [], "geary": []}
for line in open(sys.argv[1]):
    name, *fields = line.split()
    rows[name].append(dict(f.split("=", 1) for f in fields))
moments = sys.argv[2].split(",")

def span(name, key, scale=1.0, fmt="{:.2f}", unit=""):
    vals = [float(r[key]) / scale for r in rows[name] if key in r and float(r[key]) >= 0]
    missing = sum(1 for r in rows[name] if key not in r or float(r[key]) < 0)
    if not vals:
        return None, "never"
    lo, hi = fmt.format(min(vals)), fmt.format(max(vals))
    text = lo if lo == hi else f"{lo}–{hi}"
    text += unit
    if missing:
        text += f" ({missing} of {len(rows[name])} never)"
    return statistics.median(vals), text

print(f"{'':28}{'tovrand':>26}{'bare web view':>26}{'geary':>30}{'ratios to geary (median)':>28}")
def line(label, key, scale, fmt, unit):
    a, at = span("tovrand", key, scale, fmt, unit)
    w, wt = span("blank", key, scale, fmt, unit)
    b, bt = span("geary", key, scale, fmt, unit)
    ratio = (f"{a / b:.2f}" if a and b else "-") + " / " + (f"{w / b:.2f}" if w and b else "-")
    print(f"{label:28}{at:>26}{wt:>26}{bt:>30}{ratio:>28}")
# Ours less the bare web view, start by start (each pair ran back to back): the cost of the
# program over the floor any web-page window pays.
def over(label, key):
    pairs = [float(a[key]) / 1024 - float(b[key]) / 1024 for a, b in zip(rows["tovrand"], rows["blank"])
             if key in a and key in b and float(a[key]) > 0 and float(b[key]) > 0]
    if pairs:
        text = f"{min(pairs):+.0f}" if round(min(pairs)) == round(max(pairs)) else f"{min(pairs):+.0f} to {max(pairs):+.0f}"
        print(f"{label:28}{text + ' MiB':>26}{'(median ' + format(statistics.median(pairs), '+.0f') + ')':>26}")
line("window mapped", "mapped_ms", 1000, "{:.2f}", " s")
line("content drawn", "content_ms", 1000, "{:.2f}", " s")
line("settled", "settled_ms", 1000, "{:.2f}", " s")
line("16 colours (old measure)", "drawn_ms", 1000, "{:.2f}", " s")
for m in moments:
    line(f"RSS at {m} s, whole tree", f"rss_kib@{m}", 1024, "{:.0f}", " MiB")
    line(f"PSS at {m} s, whole tree", f"pss_kib@{m}", 1024, "{:.0f}", " MiB")
    over(f"PSS at {m} s over bare view", f"pss_kib@{m}")
    line(f"USS at {m} s, whole tree", f"uss_kib@{m}", 1024, "{:.0f}", " MiB")
    line(f"processes at {m} s", f"procs@{m}", 1, "{:.0f}", "")
EOF
