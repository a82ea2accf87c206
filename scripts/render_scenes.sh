#!/usr/bin/env bash
# Renders N varied simulator scenes into a folder: OUT/scene_SEED/cam_1..3.mp4 + truth.json.
#   scripts/render_scenes.sh N OUT [FIRST_SEED] [-- extra board_sim flags]
# e.g. scripts/render_scenes.sh 20 /tmp/scenes            seeds 1..20
#      scripts/render_scenes.sh 10 /tmp/rigid 1 -- --shake 0
# Scenes are rendered one after the other (the simulator already uses every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVIK_BUILD_DIR:-$root/build}"
if [[ $# -lt 2 ]]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 1
fi
count="$1"
out="$2"
shift 2
first=1
if [[ $# -gt 0 && "$1" != "--" ]]; then
  first="$1"
  shift
fi
if [[ "${1:-}" == "--" ]]; then shift; fi
sim="$build/tools/board_sim/board_sim"
if [[ ! -x "$sim" ]]; then
  cmake --build "$build" --target board_sim_tool -j2
fi
mkdir -p "$out"
for (( seed = first; seed < first + count; ++seed )); do
  dir="$out/$(printf 'scene_%04d' "$seed")"
  if [[ -f "$dir/truth.json" ]]; then
    echo "$dir finns redan"
    continue
  fi
  "$sim" --variety "$seed" --out "$dir" "$@"
done
