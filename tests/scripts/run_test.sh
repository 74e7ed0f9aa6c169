#!/usr/bin/env bash
# scripts/run as a newcomer meets it, without an X display: it must reach
# the ID line and print a connect command; that command, run as pasted into
# a second shell, must get 20 pictures of the moving screen; the relay's
# account and presence services must answer as the README shows; the status
# line comes only when it changed; Ctrl-C must end everything the script
# started. With a display, --window must show the window as the host and
# print a command that connects to it. Runs on a build made before (no
# install, no build step).
# Usage: run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2

work=$(mktemp -d)
group=""
stop_group() {
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_group EXIT

fail() {
  echo "FAIL: $*"
  echo "--- scripts/run said:"
  cat "$work/run.out"
  exit 1
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_until() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

mkdir -p "$work/home" "$work/tmp"
# A session of its own, so the whole process group can be signalled as a
# terminal's Ctrl-C would; SIGINT back to its default, as in a terminal (a
# background job of this shell starts with it ignored).
env --default-signal=INT -u DISPLAY HOME="$work/home" TMPDIR="$work/tmp" ZE_RUN_NO_BUILD=1 ZE_BUILD_DIR="$build_dir" \
  ZE_RUN_CONFIG="$work/config" ZE_RELAY_PORT=0 \
  setsid bash "$source_dir/scripts/run" >"$work/run.out" 2>&1 </dev/null &
group=$!

printed() { grep -q -- '--connect "' "$work/run.out"; }
wait_until 60 printed || fail "no connect command within 60 s"
grep -q "^[0-9:]\{8\} ID [0-9]\{3\} [0-9]\{3\} [0-9]\{3\} | Bereit" "$work/run.out" || fail "no ID line before the command"
grep -q "eigenes Xvfb" "$work/run.out" || fail "no word about the private display"
grep -q "QX_AUTOCONFIRM=1" "$work/run.out" || fail "no word on how to answer --ask"

# The first command as printed: from its first line to the one with
# --connect, continuation backslashes joined.
command=$(sed -n '/^  QX_CONFIG=/,/--connect "/{p;/--connect "/q}' "$work/run.out" | sed 's/\\$//' | tr '\n' ' ')
# Every address in it is a loopback one.
others=$(grep -oE '[a-z0-9.-]+\.[a-z0-9.-]+:[0-9]+' <<<"$command" | grep -v '^127\.0\.0\.1:' || true)
[ -z "$others" ] || fail "the command names other addresses: $others"

viewer_out=$(cd "$work" && timeout 60 bash -c "$command" 2>&1) || fail "the viewer failed: $viewer_out"
grep -q "^frame 20 \|^frame 2[1-9] " <<<"$viewer_out" || fail "no 20th picture: $viewer_out"
grep -qE "^OK: (2[0-9]|[3-9][0-9]) Frames" <<<"$viewer_out" || fail "no OK with 20 pictures: $viewer_out"

# The services, as the README's examples use them, on the relay's port.
port=$(sed -n 's|.*ws://127\.0\.0\.1:\([0-9]*\)/qx/ws.*|\1|p' "$work/run.out" | head -n1)
[ -n "$port" ] || fail "no relay address"
token=$(curl -s -d '{"username":"ann","password":"geheim"}' "http://127.0.0.1:$port/qx/account/login" |
  sed 's/.*"token":"\([0-9a-f]*\)".*/\1/')
[ -n "$token" ] || fail "the throwaway account did not sign in"
sync_out=$(QX_CONFIG="$work/synctest" QX_RELAY="ws://127.0.0.1:$port/qx/ws" QX_ALLOW_INSECURE_RELAY=1 \
  timeout 60 "$build_dir/z-elmora-headless" --synctest "$token" 2>&1) || true
grep -q "^SYNCTEST OK: Konto ann" <<<"$sync_out" || fail "the account sync failed: $sync_out"
id=$(sed -n 's/^[0-9:]* ID \([0-9]\{3\}\) \([0-9]\{3\}\) \([0-9]\{3\}\) | .*/\1\2\3/p' "$work/run.out" | head -n1)
online=$(curl -s "http://127.0.0.1:$port/qx/online?ids=$id,987654321")
grep -q "\"$id\"" <<<"$online" && grep -q '"online":true' <<<"$online" ||
  fail "the presence service does not know the host $id: $online"

# The session came and went, so the status changed; a line is printed only
# when it differs from the one before.
repeated=$(grep -E '^[0-9:]{8} ID ' "$work/run.out" | cut -d' ' -f2- | uniq -d)
[ -z "$repeated" ] || fail "status lines repeated although nothing changed: $repeated"
[ "$(grep -cE '^[0-9:]{8} ID ' "$work/run.out")" -ge 2 ] || fail "no status line for the session"

# Ctrl-C: the script ends every process it started.
kill -INT -- "-$group"
group_alive() { kill -0 -- "-$group" 2>/dev/null; }
group_gone() { ! group_alive; }
if ! wait_until 10 group_gone; then
  left=$(ps -o pid=,args= -g "$group" || true)
  fail "still running 10 s after Ctrl-C: $left"
fi
group=""
[ ! -e "$work/tmp/"z-elmora-konten.* ] || fail "the throwaway account folder was left behind"

# With a display and --window: the window is the host, its ID comes from the
# relay, and the printed command connects to it.
if [ -n "${DISPLAY:-}" ]; then
  : >"$work/run.out"
  env --default-signal=INT HOME="$work/home" TMPDIR="$work/tmp" ZE_RUN_NO_BUILD=1 ZE_BUILD_DIR="$build_dir" \
    ZE_RUN_CONFIG="$work/config-window" ZE_RELAY_PORT=0 \
    setsid bash "$source_dir/scripts/run" --window >"$work/run.out" 2>&1 </dev/null &
  group=$!
  wait_until 60 printed || fail "--window: no connect command within 60 s"
  grep -q "Das Fenster ist bereit: ID [0-9]\{3\} [0-9]\{3\} [0-9]\{3\}, Passwort " "$work/run.out" ||
    fail "--window: no ID line"
  command=$(sed -n '/^  QX_CONFIG=/,/--connect "/{p;/--connect "/q}' "$work/run.out" | sed 's/\\$//' | tr '\n' ' ')
  # Something moves on the shared display, as on a desktop in use; the
  # first picture shows the command reaches the window's host. A probing
  # viewer waits as long as it is let, here up to 90 s.
  "$source_dir/scripts/moving-picture" "$DISPLAY" >/dev/null 2>&1 &
  painter=$!
  viewer_out=$(cd "$work" && timeout 90 bash -c "${command% 20 } 1 --probe 0,0" 2>&1) || {
    kill "$painter" 2>/dev/null || true
    fail "--window: the viewer failed: $viewer_out"
  }
  kill "$painter" 2>/dev/null || true
  grep -qE "^OK: [1-9][0-9]* Frames" <<<"$viewer_out" || fail "--window: no OK: $viewer_out"
  kill -INT -- "-$group"
  wait_until 10 group_gone || fail "--window: still running 10 s after Ctrl-C"
  group=""
fi
echo "OK: scripts/run reached the ID line, its command got the pictures, its services answered, Ctrl-C ended it all"
