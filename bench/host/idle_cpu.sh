#!/usr/bin/env bash
# Idle cost of a session: CPU of the headless host and of its X server while
# a headless viewer is connected and nothing on the screen changes.
# Loopback only: its own Xvfb, the stand-in relay on 127.0.0.1, host and
# viewer from the given build folder.
#   bench/host/idle_cpu.sh [BUILD_DIR] [jpeg|h264] [SECONDS]
set -euo pipefail
build=${1:-build}
mode=${2:-jpeg}
secs=${3:-10}
for tool in Xvfb bc; do command -v "$tool" >/dev/null || { echo "idle_cpu: $tool fehlt" >&2; exit 2; }; done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/host" "$work/viewer"
touch "$work/host/noupdate" "$work/viewer/noupdate"

display=:$((4000 + RANDOM % 4000))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
port=$((20000 + RANDOM % 20000))
"$build/servers/z-elmora-relay" --listen "127.0.0.1:$port" --ids "$work/ids.txt" >"$work/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q "listening on" "$work/relay.log" 2>/dev/null && break; sleep 0.1; done

common=(QX_NOP2P=1 "QX_RELAY=ws://127.0.0.1:$port/qx/ws" QX_ALLOW_INSECURE_RELAY=1 "DISPLAY=$display")
[ "$mode" = jpeg ] && common+=(QX_NOH264=1)
env "${common[@]}" QX_CONFIG="$work/host" QX_PASSWORD=leerlauf8 "$build/z-elmora" --headless >"$work/host.log" 2>&1 &
host=$!
pids+=("$host")
id=""
for _ in $(seq 1 300); do
  id=$(grep -m1 -o "^ID [0-9 ]*[0-9]" "$work/host.log" 2>/dev/null | sed 's/^ID //' || true)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "idle_cpu: der Host meldet keine ID" >&2; cat "$work/host.log" >&2; exit 1; }
env "${common[@]}" QX_CONFIG="$work/viewer" "$build/z-elmora" --connect "$id" leerlauf8 1000000 >"$work/viewer.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do grep -q "^frame " "$work/viewer.log" 2>/dev/null && break; sleep 0.1; done
sleep 2  # the first full picture and the session start are not idle

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
h0=$(ticks "$host") x0=$(ticks "$xvfb") t0=$(date +%s.%N)
sleep "$secs"
h1=$(ticks "$host") x1=$(ticks "$xvfb") t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
pct() { echo "scale=2; 100 * $1 / $hz / ($t1 - $t0)" | bc; }
echo "$mode, ${secs} s idle at 1920x1080: host $(pct $((h1 - h0))) % CPU, X server $(pct $((x1 - x0))) % CPU," \
  "pictures at the viewer: $(grep -c '^frame ' "$work/viewer.log")"
