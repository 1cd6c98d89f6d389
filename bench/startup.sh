#!/usr/bin/env bash
# Start-up cost of the command line, which a compositor's key bind pays on
# every key press: bench/startup.sh [DIR [OTHER_PARLOO]].
#   - libraries the dynamic linker loads for `parloo --version`, and the
#     resident size it ends with;
#   - `parloo --version` and `parloo call get_settings` (no instance: it runs
#     locally in a temporary home), median and min over RUNS (default 41) of
#     the wall clock; with perf, also the CPU time of --version;
#   - `parloo hotkey press` with no instance (the whole command but the
#     instance's answer), wall clock as above, against /bin/true;
#   - `parloo hotkey press` from being started to the event consumed in a
#     running instance (test_instance's disabled Figures test).
# DIR is a build directory (default build); OTHER_PARLOO, when given, is a
# second program measured the same way for comparison (an older build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
runs=${RUNS:-41}
build="$root/$dir"
[ -x "$build/parloo" ] || { echo "startup: no $build/parloo; build it first" >&2; exit 1; }
cmake --build "$build" -j2 --target parloo test_instance >/dev/null  # parloo-cli too

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/run"

# Milliseconds per run of "$@", one per line.
times() {
  for _ in $(seq "$runs"); do
    local start=$EPOCHREALTIME
    env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    echo "($end - $start) * 1000" | bc -l
  done
}
summary() { sort -g | awk '{v[NR]=$1} END {printf "median %.1f ms, min %.1f ms", v[int((NR+1)/2)], v[1]}'; }

measure() {
  local program=$1
  echo "== $program"
  local libs
  libs=$(LD_DEBUG=libs "$program" --version 2>&1 >/dev/null | grep -c 'calling init: /' || true)
  local rss
  rss=$(/usr/bin/time -f %M "$program" --version 2>&1 >/dev/null | tail -n 1)
  echo "parloo --version: $libs libraries loaded, $((rss / 1024)) MiB resident at exit"
  echo "parloo --version: $(times "$program" --version | summary)"
  # CPU time, which a busy machine inflates far less than the wall clock.
  if command -v perf >/dev/null; then
    perf stat -r "$runs" -e task-clock -x, "$program" --version 2>&1 >/dev/null |
      awk -F, '/task-clock/ {printf "parloo --version: %.1f ms CPU (mean of %s runs)\n", $1, '"$runs"'}'
  fi
  echo "parloo call get_settings: $(times "$program" call get_settings | summary)"
  echo "parloo hotkey press (no instance): $(times "$program" hotkey press | summary)"
  echo "/bin/true: $(times /bin/true | summary)"
  PARLOO_FIGURES_PROGRAM="$program" "$build/tests/test_instance" --gtest_also_run_disabled_tests \
    --gtest_filter='Instance.DISABLED_Figures' | grep -E '^parloo hotkey'
}

measure "$build/parloo"
[ -z "${2:-}" ] || measure "$2"
