#!/usr/bin/env bash
# Builds keelpost and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in a build
# directory of their own and runs the unit and process-level tests there (the fuzz targets carry
# their own sanitizers and run in the normal build).
#   scripts/sanitize.sh [further ctest arguments]
# The build goes to build-asan/ ($ASAN_BUILD_DIR overrides). Any sanitizer report fails the test
# that triggered it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELPOST_SANITIZE=ON \
  -DKEELPOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Every report ends the process with a failure status, so no report goes unnoticed in a test
# that checks only the exit status.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=86:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j2 -E '^fuzz\.' "$@"
