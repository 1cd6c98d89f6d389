#!/usr/bin/env bash
# Installs what building and running need, builds the two programs and starts
# Parloo with the given arguments. The tests come with scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/progress.sh"
progress "run: checking Debian packages and whisper.cpp"
"$root/scripts/deps.sh" run
# A new build directory leaves the tests out; one that has them keeps them.
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  export PARLOO_TESTS=OFF
fi
progress "run: building parloo, parloo-cli and parloo-desktop"
log="$root/build/run-build.log"
mkdir -p "$root/build"
if ! "$root/scripts/build.sh" build "" parloo >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run: build failed (whole log: $log)" >&2
  exit 1
fi
progress "run: starting Parloo"
exec "$root/build/parloo" "$@"
