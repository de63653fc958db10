#!/usr/bin/env bash
# Builds the executable as it ships (Release, warnings are errors, no development overrides) in build-release/
# (override with BUILD_DIR) and fails if the binary still names a variable that only the development overrides
# read, or holds a setting of the calling service for tests. Extra arguments go to cmake's configuration (for
# example a compiler launcher, or the real service's settings in place of the placeholders below).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-release}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# A Release configuration refuses the test service's settings: these made-up ones of a real service stand in.
placeholders=(-DSECURE_TOLLVANE_SERVICE_ORIGIN=https://calls.example.net
  -DSECURE_TOLLVANE_RELEASE_HOST=releases.example.net -DSECURE_TOLLVANE_STUN_HOST=stun.example.net
  -DSECURE_TOLLVANE_ISSUER_PUBLIC_KEY=Dq7zyRb0vETylBk3GV4PJqmtOqUlIhHND8rVwk0rWDs=)
# The overrides are left to the Release default, which is what is checked.
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DSECURE_TOLLVANE_WERROR=ON \
  -DSECURE_TOLLVANE_TESTS=OFF "${placeholders[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target secure-tollvane
binary=$build_dir/src/secure-tollvane

# The overrides' variables, and any other the sources read from the environment under our prefix (every such
# read sits behind the override switch).
names=(SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE
  SECURE_TOLLVANE_STUN_HOST_OVERRIDE SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE SECURE_TOLLVANE_CA_FILE
  SECURE_TOLLVANE_ICE_LOOPBACK SECURE_TOLLVANE_STATUS_LOG SECURE_TOLLVANE_WINDOW_REPORT
  SECURE_TOLLVANE_WINDOW_REPORT_DIR)
mapfile -t read_names < <(grep -rhoE '(env\(|TOLLVANE_SETTING\([A-Z_]+, )"SECURE_TOLLVANE_[A-Z0-9_]+"' src |
  grep -oE '"SECURE_TOLLVANE_[A-Z0-9_]+"' | tr -d '"' | sort -u)
names+=("${read_names[@]}")

# The test service's settings, read where they are defined: its origin and release host on loopback, its STUN
# host and its issuer key (whose private half is in the repository).
test_defaults=()
for setting in SERVICE_ORIGIN RELEASE_HOST STUN_HOST ISSUER_PUBLIC_KEY; do
  value=$(sed -n "s/^set(SECURE_TOLLVANE_TEST_${setting} \"\(.*\)\")\$/\1/p" CMakeLists.txt)
  [ -n "$value" ] || { echo "release-check: no test default of SECURE_TOLLVANE_$setting in CMakeLists.txt" >&2; exit 1; }
  test_defaults+=("$value")
done

text=$(strings -a "$binary")
# A binary that strings cannot read would pass every check below.
grep -q "Secure Tollvane" <<<"$text" || { echo "release-check: no text found in $binary" >&2; exit 1; }
found=()
for name in $(printf '%s\n' "${names[@]}" | sort -u); do
  grep -qF "$name" <<<"$text" && found+=("$name")
done
if [ "${#found[@]}" -gt 0 ]; then
  echo "release-check: $binary names development overrides: ${found[*]}" >&2
  exit 1
fi
held=()
for value in "${test_defaults[@]}"; do
  grep -qF -- "$value" <<<"$text" && held+=("$value")
done
if [ "${#held[@]}" -gt 0 ]; then
  echo "release-check: $binary holds settings of the calling service for tests: ${held[*]}" >&2
  exit 1
fi
echo "release-check: $binary holds none of the $(printf '%s\n' "${names[@]}" | sort -u | wc -l) override names" \
  "and none of the ${#test_defaults[@]} test service settings"
