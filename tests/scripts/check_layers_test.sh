#!/usr/bin/env bash
# scripts/check-layers on small trees of its own: every kind of broken rule
# is named with its file and line and fails the check, a tree that keeps
# the layers passes. Usage: check_layers_test.sh SOURCE_DIR
set -euo pipefail
check=$1/scripts/check-layers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- check-layers said:"
  cat "$work/out"
  exit 1
}

# tree NAME: a tree with a few folders of the real layers.
tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/"{common,core,host,viewer,audio,app}
  printf '#include <vector>\n#include "common/result.h"\n' >"$work/tree/src/core/config.h"
  printf '#include "core/config.h"\n#include "audio/adpcm.h"\n#include "video.h"\n' >"$work/tree/src/host/video.cpp"
  printf '#include "host/video.h"\n#include "viewer/viewer.h"\n' >"$work/tree/src/app/main.cpp"
}

# run: check-layers on the tree; its exit code in $code.
run() {
  code=0
  python3 "$check" "$work/tree" >"$work/out" 2>&1 || code=$?
}

tree
run
[ "$code" -eq 0 ] || fail "a tree that keeps the layers failed ($code)"
grep -q "^Schichten eingehalten: 5 Einbindungen" "$work/out" || fail "no count of the includes between folders"

# Each broken rule: what to write where, and the words its line must hold.
while IFS='|' read -r file include words; do
  tree
  printf '\n#include "%s"\n' "$include" >>"$work/tree/src/$file"
  run
  [ "$code" -eq 1 ] || fail "$file including $include passed"
  grep -q "src/$file:[0-9]*: .*$words" "$work/out" || fail "$file including $include: no line with '$words'"
done <<'LIST'
core/config.h|host/video.h|host liegt darüber
host/video.cpp|viewer/frames.h|Nachbar auf derselben Schicht
audio/adpcm.h|host/video.h|host liegt darüber
viewer/viewer.cpp|../host/video.h|umgeht die Schichten
LIST

# A folder on no layer is named: a new subsystem must be placed.
tree
mkdir -p "$work/tree/src/neu"
run
[ "$code" -eq 1 ] || fail "a folder on no layer passed"
grep -q "src/neu/ liegt auf keiner Schicht" "$work/out" || fail "the unplaced folder is not named"
echo "OK: broken layers are named and fail the check, kept ones pass"
