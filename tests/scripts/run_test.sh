#!/usr/bin/env bash
# scripts/run as a newcomer meets it, without an X display: it must reach
# the ID line and print a connect command; that command, run as pasted into
# a second shell, must get 20 pictures of the moving screen; Ctrl-C must end
# everything the script started. Runs on a build made before (no install,
# no build step). Usage: run_test.sh SOURCE_DIR BUILD_DIR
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
grep -q "^ID [0-9]\{3\} [0-9]\{3\} [0-9]\{3\} | Bereit" "$work/run.out" || fail "no ID line before the command"
grep -q "started a private Xvfb" "$work/run.out" || fail "no word about the private display"
grep -q "QX_AUTOCONFIRM=1" "$work/run.out" || fail "no word on how to answer --ask"

# The command as printed: from its first line to the one with --connect,
# continuation backslashes joined.
command=$(sed -n '/^  QX_CONFIG=/,/--connect "/p' "$work/run.out" | sed 's/\\$//' | tr '\n' ' ')
# Every address in it is a loopback one.
others=$(grep -oE '[a-z0-9.-]+\.[a-z0-9.-]+:[0-9]+' <<<"$command" | grep -v '^127\.0\.0\.1:' || true)
[ -z "$others" ] || fail "the command names other addresses: $others"

viewer_out=$(cd "$work" && timeout 60 bash -c "$command" 2>&1) || fail "the viewer failed: $viewer_out"
grep -q "^frame 20 \|^frame 2[1-9] " <<<"$viewer_out" || fail "no 20th picture: $viewer_out"
grep -qE "^OK: (2[0-9]|[3-9][0-9]) Frames" <<<"$viewer_out" || fail "no OK with 20 pictures: $viewer_out"

# Ctrl-C: the script ends every process it started.
kill -INT -- "-$group"
group_alive() { kill -0 -- "-$group" 2>/dev/null; }
group_gone() { ! group_alive; }
if ! wait_until 10 group_gone; then
  left=$(ps -o pid=,args= -g "$group" || true)
  fail "still running 10 s after Ctrl-C: $left"
fi
group=""
echo "OK: scripts/run reached the ID line, its command got the pictures, Ctrl-C ended it all"
