#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# then AddressSanitizer + UBSan, then ThreadSanitizer for the threaded modules.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/scripts/progress.sh"
progress "test: checking Debian packages and whisper.cpp"
"$root/scripts/deps.sh"
# A build directory first made by run.sh has no tests yet.
export PARLOO_TESTS=ON

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

progress "== page logic"
node --test tests/js/

progress "== normal build"
"$root/scripts/build.sh" build
# Desktop tests share two cores with their own X servers and sound server: a
# test that fails once is run again, and the failure stays in the log.
ctest --test-dir build --output-on-failure -j"$jobs" --repeat until-pass:2
progress "== Debian package"
"$root/tests/package_check.sh" build

progress "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Everything, the whole-program runs included (the app end to end, the pages
# in WebKit, the stored-file soaks).
"$root/scripts/build.sh" build-asan address
ctest --test-dir build-asan --output-on-failure -j"$jobs" --repeat until-pass:2

progress "== ThreadSanitizer (threaded modules)"
"$root/scripts/build.sh" build-tsan thread threaded_tests
ctest --test-dir build-tsan --output-on-failure -j"$jobs" --repeat until-pass:2 -L threaded

progress "== libFuzzer targets (${PARLOO_FUZZ_SECONDS:-30} s each)"
"$root/scripts/fuzz.sh" "${PARLOO_FUZZ_SECONDS:-30}"
