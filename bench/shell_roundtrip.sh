#!/usr/bin/env bash
# The web-view shell in a real window: round trips page -> program -> page
# for 1,000 sequential invoke calls (answered inline on the main thread,
# through shell::post, and from a thread started per call, as task commands
# are) and for 1,000 events (one at a time, and as a burst), and
# the start-up of the shell's test program to its first finished page load.
#
# Usage: bench/shell_roundtrip.sh [build folder] [runs]
#   build folder: default build (needs build/shell-test-app)
#   runs:         default 5; the median of each figure is reported
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"
app="$build/shell-test-app"
[ -x "$app" ] || { echo "no program at $app (build it first)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Private display, session bus and window manager; a private HOME.
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
[ -s "$work/displayfd" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/displayfd")"
dbus-daemon --session --fork --print-address=1 --print-pid=1 > "$work/bus"
export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p "$work/bus")"
pids+=("$(sed -n 2p "$work/bus")")
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11 GSETTINGS_BACKEND=memory
export SHELL_TEST_PAGES="$here/bench/shell_roundtrip" SHELL_TEST_URL="quelt://localhost/roundtrip.html"

python3 - "$app" "$runs" <<'PY'
import json, statistics, subprocess, sys, time
app, runs = sys.argv[1], int(sys.argv[2])
figures = {}
for run in range(runs):
    started = time.monotonic()
    p = subprocess.Popen([app], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         env=dict(__import__("os").environ, SHELL_TEST_APP_ID=f"org.quelt.ShellBench.r{run}"))
    first_load = None
    report = None
    deadline = started + 120
    for line in p.stdout:
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if j.get("kind") == "page_load" and j.get("state") == "finished" and first_load is None:
            first_load = (time.monotonic() - started) * 1000
        if j.get("kind") == "report":
            report = j["data"]
        if time.monotonic() > deadline:
            break
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
    if report is None or "error" in report or first_load is None:
        sys.exit(f"run {run + 1} failed: {report}")
    report["startup_to_first_load_ms"] = first_load
    for k, v in report.items():
        if k.endswith("_ms"):
            figures.setdefault(k, []).append(v)
n = 1000
labels = {
    "startup_to_first_load_ms": "start-up to first page load",
    "invoke_main_ms": f"{n} invoke calls, answered on the main thread",
    "invoke_posted_ms": f"{n} invoke calls, answered through shell::post",
    "invoke_worker_ms": f"{n} invoke calls, each from a new worker thread",
    "event_sequential_ms": f"{n} events, one at a time (ask, emit, hear)",
    "event_burst_ms": f"{n} events in one burst from a worker",
}
print(f"median of {runs} runs")
for key, label in labels.items():
    values = figures[key]
    med = statistics.median(values)
    per = "" if key.startswith("startup") else f"  ({med / n * 1000:.0f} us each)"
    print(f"  {label:50s} {med:8.1f} ms{per}")
PY
