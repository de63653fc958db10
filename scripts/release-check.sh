#!/usr/bin/env bash
# Builds the executable as it ships (Release, warnings are errors, no development overrides) in build-release/
# (override with BUILD_DIR) and fails if the binary still names a variable that only the development overrides
# read. Extra arguments go to cmake's configuration (for example a compiler launcher).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-release}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DSECURE_TOLLVANE_DEV_OVERRIDES=OFF \
  -DSECURE_TOLLVANE_WERROR=ON -DSECURE_TOLLVANE_TESTS=OFF "$@" >/dev/null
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
echo "release-check: $binary holds none of the $(printf '%s\n' "${names[@]}" | sort -u | wc -l) override names"
