#!/usr/bin/env bash
# Builds and runs the tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded
# tests under ThreadSanitizer. Any sanitizer report fails the run.
#   TAVIK_SKIP_SANITIZERS=1   skip both runs
#   TAVIK_SANITIZERS=asan|tsan run only one of them (default: both)
# Build directories: build-asan/ and build-tsan/ in the checkout, or $TAVIK_BUILD_DIR-asan / -tsan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${TAVIK_SKIP_SANITIZERS:-0}" == "1" ]]; then
  echo "Sanitizers: skipped (TAVIK_SKIP_SANITIZERS=1)"
  exit 0
fi

base="${TAVIK_BUILD_DIR:-$root/build}"
asan_build="${base}-asan"
tsan_build="${base}-tsan"
which="${TAVIK_SANITIZERS:-asan,tsan}"
jobs="$(nproc)"
supp="$root/tests/sanitizers"

# Under ASan + UBSan: the tests of our own buffers, parsing, routes and threads, and the vision
# stages on their drawn fixtures. Left out (time only, the same code runs in the tests listed):
# the tests that start the service binary many times (main, fault, load, end to end), replay
# rendered video through the engine (detection_engine, calibration_mends) or render whole scenes
# (board_sim); instrumented they take many minutes each.
asan_tests=(application_test bull_processing_test calibration_record_test camera_manager_test
            camera_routes_test color_processing_test config_test control_test dart_processing_test
            dartboard_visualization_test ellipse_processing_test game_501_test game_routes_test
            geometry_calibration_test http_dispatch_test http_server_test logging_test
            mask_processing_test math_test motion_processing_test orientation_processing_test
            perspective_processing_test ring_stages_test roi_processing_test scoring_test
            streamer_test wire_processing_test)

# The tests that run threads of ours: capture, calibration worker and detection loop, concurrent
# HTTP requests, shutdown, the debug picture streams. main_test and end_to_end_test are left out:
# instrumented, a service start takes 8-10 s and the video replay cannot keep the camera rate.
tsan_tests=(application_test camera_manager_test camera_routes_test config_test control_test
            game_501_test game_routes_test http_server_test streamer_test concurrent_test)

# Left out under TSan (time only): three calibrated-engine checks whose threads (the calibration
# worker starting the engine, the detection loop, its stop) run in the one that stays, where two
# engine starts race; every such test renders and calibrates a board of its own, which
# instrumented takes minutes.
tsan_exclude='^CalibratedControl\.(SuccessStartsTheEngineByItself|SnapshotCarriesTheCalibrationOnlyWhenAsked|ViewChangeDropsTheCalibrationAndStopsTheEngine)$'

# Left out under ASan (time only): three of the four calibrated-engine checks, each rendering and
# calibrating a board of its own (about a minute instrumented; the one kept goes through the same
# calibration worker, engine start and stop), and the stage tests on rendered simulator views and
# the debug-picture run (the same stages run on drawn fixtures in the tests that stay).
asan_exclude='^CalibratedControl\.(SuccessStartsTheEngineByItself|SnapshotCarriesTheCalibrationOnlyWhenAsked|TwoSimultaneousEngineStartsStartOneLoop)$|^DefaultScene/SimulatorViews\.|^InTempDir\.DebugRunWritesTheDocumentedPictures$'

# Reports go to files as well as failing the process, so a report in a child process that a test
# does not check the exit status of still fails the run.
check_logs() {
  local dir="$1" name="$2"
  if compgen -G "$dir/*" >/dev/null; then
    echo "$name: reports found:" >&2
    for f in "$dir"/*; do
      echo "---- $f" >&2
      cat "$f" >&2
    done
    return 1
  fi
}

build_tests() {
  local dir="$1" sanitize="$2"
  shift 2
  local start=$SECONDS
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE="$sanitize" \
    -DTAVIK_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target tavik-x86 "$@"
  echo "$sanitize: build $((SECONDS - start)) s"
}

status=0

if [[ ",$which," == *",asan,"* ]]; then
  build_tests "$asan_build" "address,undefined,float-cast-overflow" "${asan_tests[@]}"
  logs="$asan_build/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  start=$SECONDS
  (
    cd "$asan_build"
    export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86:log_path=$logs/ubsan"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    ctest --output-on-failure -j"$jobs" --timeout 600 -E "$asan_exclude|_NOT_BUILT$"
  ) || status=1
  echo "address,undefined: tests $((SECONDS - start)) s"
  check_logs "$logs" "AddressSanitizer/UndefinedBehaviorSanitizer" || status=1
fi

if [[ ",$which," == *",tsan,"* ]]; then
  build_tests "$tsan_build" "thread" "${tsan_tests[@]}"
  logs="$tsan_build/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  start=$SECONDS
  (
    cd "$tsan_build"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$logs/tsan"
    # Only the executables built above; the others show up as placeholders.
    ctest --output-on-failure -j"$jobs" --timeout 600 -E "$tsan_exclude|_NOT_BUILT$"
  ) || status=1
  echo "thread: tests $((SECONDS - start)) s"
  check_logs "$logs" "ThreadSanitizer" || status=1
fi

exit $status
