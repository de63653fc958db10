#!/usr/bin/env bash
# Builds the project and every test with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer, with
# clang, into build-asan/ (override with SANITIZE_BUILD_DIR), and runs the tests under the test services as
# scripts/test.sh does. A memory error, a leak or undefined behaviour fails the test in which it happens, also
# in the processes a test starts. Extra arguments go to ctest (for example: -L contacts).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir=${SANITIZE_BUILD_DIR:-build-asan}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSECURE_TOLLVANE_SANITIZE=ON
fi
cmake --build "$build_dir" -j "$(nproc)"

# Full stacks for leaks (slower), so that the suppressions can name the system library function that allocated.
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build_dir"
exec ../scripts/with-test-services.sh ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
