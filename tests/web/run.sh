#!/usr/bin/env bash
# Browser tests of the web interface: Debian's Chromium (headless, via
# playwright-core) against the real service on a free loopback port.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export TAVIK_BUILD_DIR="${TAVIK_BUILD_DIR:-$root/build}"
export TAVIK_MOCKS_DIR="${TAVIK_MOCKS_DIR:-$root/mocks}"

if ! command -v node >/dev/null 2>&1 || [[ ! -x /usr/bin/chromium ]]; then
  bash "$root/scripts/setup.sh" --browser
fi
if [[ ! -x "$TAVIK_BUILD_DIR/x86/src/tavik-x86" || ! -x "$TAVIK_BUILD_DIR/tools/board_sim/board_sim" ]]; then
  bash "$root/scripts/build.sh"
fi

cd "$here"
npm ci --no-audit --no-fund --loglevel=error

# The camera test runs on the simulator's videos; render them once, like scripts/run.sh.
if [[ ! -f "$TAVIK_MOCKS_DIR/truth.json" || ! -f "$TAVIK_MOCKS_DIR/cam_3.mp4" ]]; then
  echo "Genererar testvideor i $TAVIK_MOCKS_DIR ..."
  "$TAVIK_BUILD_DIR/tools/board_sim/board_sim" --out "$TAVIK_MOCKS_DIR"
fi

node --test --test-concurrency=1 "$here"/*.test.mjs
