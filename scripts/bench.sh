#!/usr/bin/env bash
# Sets up, builds Release into build-bench/ (or $TAVIK_BENCH_BUILD_DIR) and runs every benchmark
# in one go: one table of medians beside their floors, all results also as JSON.
# Arguments go to bench/run_bench.py, e.g. --only engine,http or --json FILE.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVIK_BENCH_BUILD_DIR:-$root/build-bench}"
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF >/dev/null
# Build output goes to stderr: stdout keeps only the table.
cmake --build "$build" -j"$(nproc)" --target tavik-x86 board_sim_tool min_http_server \
  engine_bench calibration_bench snapshot_bench >&2
exec python3 "$root/bench/run_bench.py" --build "$build" "$@"
