#!/usr/bin/env bash
# Plays rendered scenes through the running service, several at a time, each on a service of its
# own (../shared/scenes/run_eval.py: a free loopback port, a game, calibration, the journal), and
# adds up their summary lines.
#
#   scripts/scenes_through_service.sh [-j N] SCENE_DIR...      (N scenes at once, default 4)
#
# A scene takes about its own length in real time; with more scenes at once than the machine has
# cores to spare the services fall behind the cameras' rate, which is then what is measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=4
if [[ "${1:-}" == "-j" ]]; then jobs="$2"; shift 2; fi
if [[ $# -eq 0 ]]; then
  echo "användning: $0 [-j N] SCENKATALOG..." >&2
  exit 2
fi
harness="$root/../shared/scenes/run_eval.py"
service="${TAVIK_BUILD_DIR:-$root/build}/x86/src/tavik-x86"
[[ -f "$harness" ]] || { echo "saknar $harness" >&2; exit 1; }
[[ -x "$service" ]] || { echo "saknar $service: bygg först (scripts/build.sh)" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c \
  'name=$(basename "{}"); /usr/bin/python3 "$0" "$1" "{}" > "$2/$name.json" 2> "$2/$name.err"; tail -n 1 "$2/$name.err"' \
  "$harness" "$service" "$out"
# Each scene's last line: "<name> calib=… throws=… detected=… correct=… PCS=… false=… END=a/b …".
cat "$out"/*.err | awk '
  / calib=/ {
    scenes++
    for (i = 1; i <= NF; i++) {
      split($i, kv, "=")
      if (kv[1] == "calib" && kv[2] == "ready") calibrated++
      if (kv[1] == "throws") throws += kv[2]
      if (kv[1] == "detected") detected += kv[2]
      if (kv[1] == "correct") correct += kv[2]
      if (kv[1] == "false") falses += kv[2]
    }
  }
  END {
    printf "total: scenes=%d calibrated=%d throws=%d detected=%d correct=%d (%.1f%%) false=%d\n",
           scenes, calibrated, throws, detected, correct, throws ? 100.0 * correct / throws : 0, falses
  }'
