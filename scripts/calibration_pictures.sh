#!/usr/bin/env bash
# Pictures of every calibration stage on the simulator's three default views, for
# docs/CALIBRATION.md: builds calib_measure and runs the stages in their debug mode.
# Output: $TAVIK_BUILD_DIR/calibration_pictures/debug_frames/<stage>/ (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVIK_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" --target calib_measure -j2
out="$build/calibration_pictures"
mkdir -p "$out"
cd "$out"
"$build/tools/calib_measure/calib_measure" --pictures > calib_measure.log 2>&1
echo "Bilder i $out/debug_frames"
