#!/usr/bin/env bash
# Sets up, builds and starts Tavik on the simulator's three test videos.
# The service prints the address to open; Ctrl+C stops it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVIK_BUILD_DIR:-$root/build}"
port="${TAVIK_PORT:-13520}"
bash "$root/scripts/setup.sh"
# Only what running needs, the service and the simulator, so a first start is quicker;
# scripts/test.sh builds the rest.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${TAVIK_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavik-x86 board_sim_tool

args=(--port "$port" --web-root "$root/x86/web" --data-dir "$root/data")
if [[ -x "$build/tools/board_sim/board_sim" ]]; then
  if [[ ! -f "$root/mocks/cam_3.mp4" ]]; then
    echo "Genererar testvideor i $root/mocks ..."
    "$build/tools/board_sim/board_sim" --out "$root/mocks"
  fi
  args+=(--cams "$root/mocks/cam_1.mp4,$root/mocks/cam_2.mp4,$root/mocks/cam_3.mp4")
fi
mkdir -p "$root/data"
cd "$root"
exec "$build/x86/src/tavik-x86" "${args[@]}"
