#!/usr/bin/env bash
# Our echo canceller beside the WebRTC audio processing library's, on echoes
# recorded through a private PulseAudio server: far speech (and, in a second
# run, pink noise) is played into the null sink "fern", whose monitor comes
# back into the null sink "mikro" through module-loopback (volume 70 %, that
# is -9 dB); near speech is played into "mikro" as well from 8 to 12 s and
# from 14 to 18 s. The monitor of "mikro" is the microphone. The loopback
# buffers 150 ms and does not adjust its rate (ZE_ECHO_LOOP_MS and
# ZE_ECHO_ADJUST_S change that): with 40 ms and rate adjustment its delay
# jumped by tens of milliseconds during a recording on a loaded machine,
# which no canceller can follow. Each run also feeds the same far and near
# signals through a synthetic room (file-fed, no sound server). Prints one
# table per run.
#
#   scripts/sandbox bench/audio/echo_compare.sh [--keep]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${ZE_BUILD_DIR:-$root/build}/bench/echo_compare
[ -x "$tool" ] || { echo "echo_compare fehlt: ZE_BUILD_JOBS=2 scripts/build main echo_compare" >&2; exit 2; }
work=$(mktemp -d)
pulse_pid=""
rec_pid=""
cleanup() {
  [ -z "$rec_pid" ] || kill "$rec_pid" 2>/dev/null || true
  [ -z "$pulse_pid" ] || { kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; }
  if [ "${1:-}" = "--keep" ]; then echo "Dateien in $work"; else rm -rf "$work"; fi
}
trap 'cleanup "${keep:-}"' EXIT
keep=""
[ "${1:-}" != "--keep" ] || keep=--keep

# Polls a condition (a command) until it holds, at most $1 seconds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

f32wav=(-r 48000 -c 1 -e floating-point -b 32)
espeak-ng -v de -s 150 -w "$work/fern.wav" \
  "Guten Morgen allerseits. Ich teile gleich meinen Bildschirm, dann sehen wir uns die Zahlen vom letzten \
Quartal gemeinsam an. Bitte unterbrecht mich, wenn etwas unklar ist."
espeak-ng -v en -s 150 -w "$work/nah.wav" \
  "Hello, can you hear me? I think your sound is coming back through my speakers, let me check the settings."
sox "$work/fern.wav" "${f32wav[@]}" "$work/far_speech.wav" norm -6 repeat 5 pad 1 0 trim 0 20
sox -n "${f32wav[@]}" "$work/far_noise.wav" synth 19 pinknoise vol 0.2 pad 1 0
sox "$work/nah.wav" "${f32wav[@]}" "$work/near_seg.wav" norm -3 trim 0 4 pad 0 2 trim 0 6
sox "$work/near_seg.wav" "$work/near.wav" repeat 1 pad 8 0 trim 0 20
for f in far_speech far_noise near; do sox "$work/$f.wav" -t f32 "$work/$f.f32"; done

rt="$work/pulse"
mkdir -p "$rt"
cat >"$rt/setup.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$rt/native
load-module module-null-sink sink_name=fern rate=48000 channels=1
load-module module-null-sink sink_name=mikro rate=48000 channels=1
load-module module-loopback source=fern.monitor sink=mikro latency_msec=${ZE_ECHO_LOOP_MS:-150} adjust_time=${ZE_ECHO_ADJUST_S:-0} source_dont_move=true sink_dont_move=true
EOF
XDG_RUNTIME_DIR="$rt" HOME="$rt" pulseaudio -n -F "$rt/setup.pa" --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --disable-shm=yes --log-target=stderr 2>"$work/pulse.log" &
pulse_pid=$!
export PULSE_SERVER="unix:$rt/native"
unset PULSE_SINK PULSE_SOURCE
wait_for 20 pactl info >/dev/null 2>&1 || { cat "$work/pulse.log" >&2; exit 1; }
loop_input() { pactl list short sink-inputs | awk '{print $1; exit}'; }
wait_for 10 test -n "$(loop_input)"
pactl set-sink-input-volume "$(loop_input)" 70%

bytes() { stat -c %s "$1" 2>/dev/null || echo 0; }
longer_than() { [ "$(bytes "$1")" -ge "$2" ]; }
recording() { [ -n "$(pactl list short source-outputs)" ]; }
for kind in speech noise; do
  far="$work/far_$kind"
  mic="$work/mic_$kind.f32"
  parec -d mikro.monitor --format=float32le --rate=48000 --channels=1 --latency-msec=20 >"$mic" &
  rec_pid=$!
  wait_for 10 recording
  paplay -d fern "$far.wav" &
  far_play=$!
  paplay -d mikro "$work/near.wav" &
  near_play=$!
  wait "$far_play" "$near_play"
  # One more second after both ended, so the echo's tail is in.
  want=$(($(bytes "$mic") + 48000 * 4))
  wait_for 30 longer_than "$mic" "$want"
  kill "$rec_pid"
  wait "$rec_pid" 2>/dev/null || true
  rec_pid=""
  echo "== far $kind, through the sound server"
  "$tool" "$mic" "$far.f32" "$work/near.f32"
  echo "== far $kind, synthetic room (file-fed)"
  "$tool" --synth "$far.f32" "$work/near.f32"
done
