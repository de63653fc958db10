#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer (into build-fuzz/,
# override with FUZZ_BUILD_DIR), writes their seeds and runs every target for FUZZ_SECONDS (default 20) from
# them, as many at once as there are processors. A crash, a leak, an input that takes more than 10 s or a broken
# invariant fails the run; the input that did it is kept in <build>/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSECURE_TOLLVANE_FUZZ=ON -DSECURE_TOLLVANE_TESTS=OFF
fi
cmake --build "$build_dir" -j "$(nproc)" --target fuzz

out=$build_dir/fuzz
rm -rf "$out/seeds" "$out/work" "$out/findings" "$out/logs"
"$out/fuzz_seeds" "$out/seeds"
mkdir -p "$out/work" "$out/findings" "$out/logs"

run_one() {
  local name=$1 out=$2 seconds=$3
  mkdir -p "$out/work/$name" "$out/findings/$name"
  # The outer limit only guards against a fuzzer that stops answering; -max_total_time ends a normal run.
  if timeout --kill-after=10 $((seconds + 120)) "$out/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
      "$out/work/$name" "$out/seeds/$name" >"$out/logs/$name.log" 2>&1; then
    echo "fuzz_$name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log") inputs in ${seconds} s"
  else
    echo "fuzz_$name: FAILED (log: $out/logs/$name.log)"
    grep -E -m 5 'ERROR|invariant broken|SUMMARY|Test unit written' "$out/logs/$name.log" || tail -n 20 "$out/logs/$name.log"
    return 1
  fi
}
export -f run_one

targets=()
for exe in "$out"/fuzz_*; do
  name=${exe##*/fuzz_}
  [ "$name" = seeds ] || targets+=("$name")
done
start=$(date +%s)
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$out" "$seconds" || status=1
echo "fuzz-smoke: ${#targets[@]} targets in $(( $(date +%s) - start )) s"
exit "$status"
