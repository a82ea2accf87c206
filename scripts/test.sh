#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVIK_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh" --browser
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900
if [[ -f "$root/tests/web/package.json" ]]; then
  bash "$root/tests/web/run.sh"
fi
# ASan/UBSan and TSan runs; TAVIK_SKIP_SANITIZERS=1 skips them.
bash "$root/scripts/sanitize.sh"
# libFuzzer harnesses, 15 s each; TAVIK_SKIP_FUZZ=1 skips them.
bash "$root/scripts/fuzz.sh" 10
