#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz, clang-14 with ASan + UBSan) and runs each for a
# bounded time on a copy of its seed corpus. Any crash, leak, undefined behaviour, time-out or
# broken check fails the run; the input that caused it is kept in the run directory.
#   scripts/fuzz.sh [seconds per harness]   (default 20)
#   TAVIK_SKIP_FUZZ=1                        skip
# Build directory: build-fuzz/ in the checkout, or $TAVIK_BUILD_DIR-fuzz.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${TAVIK_SKIP_FUZZ:-0}" == "1" ]]; then
  echo "Fuzzing: skipped (TAVIK_SKIP_FUZZ=1)"
  exit 0
fi

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "Användning: scripts/fuzz.sh [sekunder per harness]" >&2
  exit 2
fi

bash "$root/scripts/setup.sh" --fuzz
build="${TAVIK_BUILD_DIR:+${TAVIK_BUILD_DIR}-fuzz}"
build="${build:-$root/build-fuzz}"

mapfile -t harnesses < <(find "$root/tests/fuzz" -maxdepth 1 -name '*_fuzz.cpp' -printf '%f\n' |
                         sed 's/\.cpp$//' | sort)

# Debug: the libraries' own assertions stay on; -O1 comes from the fuzz flags.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
      -DTAVIK_FUZZ=ON -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target "${harnesses[@]}" -j"$(nproc)"
echo "Fuzz build: ${SECONDS} s"

# Generated inputs stay in the run directory, never in the seed corpus of the repository.
run="$build/fuzz-run"
rm -rf "$run"
mkdir -p "$run"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
summary=()
for harness in "${harnesses[@]}"; do
  work="$run/$harness"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  if [[ -d "$root/tests/fuzz/corpus/$harness" ]]; then
    cp "$root/tests/fuzz/corpus/$harness/"* "$work/corpus/" 2>/dev/null || true
  fi
  dict=()
  [[ -f "$root/tests/fuzz/$harness.dict" ]] && dict=(-dict="$root/tests/fuzz/$harness.dict")
  echo "== $harness: ${seconds} s"
  status=0
  # The harness's scratch files and the log directory of the stages live in the run directory.
  (cd "$work" && TMPDIR="$work/tmp" "$build/tests/fuzz/$harness" "${dict[@]}" \
     -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
     -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1) ||
    status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)"
  corpus_size="$(find "$work/corpus" -type f | wc -l)"
  summary+=("$(printf '%-12s %10s executions  %5s corpus files  status %s' "$harness" "${runs:-?}" \
               "$corpus_size" "$status")")
  if ((status != 0)); then
    failed+=("$harness")
    echo "-- $harness failed (status $status); input kept in $work/artifacts/:"
    ls -1 "$work/artifacts" || true
    grep -E 'ERROR: |runtime error|check failed|SUMMARY' "$work/log" | head -n 20 || true
    echo "   full log: $work/log"
  fi
done

printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "Fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "Fuzzing: no findings (${SECONDS} s including the build)"
