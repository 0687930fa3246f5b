#!/usr/bin/env bash
# Start-up time to the first paint of index.html, and the resident memory of
# the idle program, on a private X display.
#
# Usage: bench/startup.sh [program] [runs]
#   program: default build/quelt-agent-loopback (nothing answers its origins,
#            so it stays on the local pages)
#   runs:    default 5
#
# First paint: the first screenshot showing the brand orange of the page's
# logo (#FF5C00), counted from the program's start; screenshots are taken
# back to back, so the figure is late by at most one screenshot (~10-30 ms).
# Idle memory: VmRSS of the program process and of its web processes, read
# 10 seconds after the first paint.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$here/build/quelt-agent-loopback}"
runs="${2:-5}"
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Private display, session bus and window manager.
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd")"
dbus-daemon --session --fork --print-address=1 --print-pid=1 > "$work/bus"
export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p "$work/bus")"
pids+=("$(sed -n 2p "$work/bus")")
openbox >/dev/null 2>&1 &
pids+=($!)
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
export SHELL=/bin/sh
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

python3 - "$program" "$runs" <<'PY'
import os, signal, statistics, struct, subprocess, sys, time

program, runs = sys.argv[1], int(sys.argv[2])
ORANGE = b"\x00\x5c\xff"  # B, G, R of #FF5C00 in a 32-bit LSB-first screenshot

def orange_pixels():
    shot = subprocess.run(["xwd", "-root", "-silent"], capture_output=True).stdout
    header_size, = struct.unpack(">I", shot[0:4])
    ncolors, = struct.unpack(">I", shot[76:80])
    return shot[header_size + 12 * ncolors:].count(ORANGE)

def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def descendants(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid == pid:
                out.append(int(entry))
                out.extend(descendants(int(entry)))
    return out

paints, own, total = [], [], []
for run in range(runs):
    baseline = orange_pixels()
    start = time.monotonic()
    proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    painted = None
    while time.monotonic() - start < 30:
        # The logo alone has ~1,000 such pixels; the title bar icon far fewer.
        if orange_pixels() - baseline > 400:
            painted = time.monotonic() - start
            break
    if painted is None:
        print(f"run {run + 1}: no paint within 30 s", file=sys.stderr)
    else:
        paints.append(painted * 1000)
        time.sleep(10)
        kids = descendants(proc.pid)
        own.append(rss_kib(proc.pid))
        total.append(own[-1] + sum(rss_kib(k) for k in kids))
        print(f"run {run + 1}: first paint {paints[-1]:.0f} ms, idle RSS {own[-1] / 1024:.1f} MiB "
              f"(with web processes {total[-1] / 1024:.1f} MiB)")
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

if paints:
    print(f"median over {len(paints)} runs: first paint {statistics.median(paints):.0f} ms, "
          f"idle RSS {statistics.median(own) / 1024:.1f} MiB, "
          f"with web processes {statistics.median(total) / 1024:.1f} MiB")
PY
