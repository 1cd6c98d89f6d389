#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [SANITIZER [TARGET]].
# PARLOO_TESTS=ON or OFF sets whether the tests and benchmarks are part of
# the build (unset: as the directory was configured, ON for a new one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
sanitize=${2:-}
target=${3:-all}
prefix=$("$root/scripts/whisper.sh")
tests=()
[ -z "${PARLOO_TESTS:-}" ] || tests=(-DPARLOO_TESTS="$PARLOO_TESTS")
# The package directories are named and the libraries found again: paths
# cached from an earlier prefix would otherwise keep linking the old library.
cmake -S "$root" -B "$root/$dir" -DCMAKE_PREFIX_PATH="$prefix" -Dwhisper_DIR="$prefix/lib/cmake/whisper" \
  -Dggml_DIR="$prefix/lib/cmake/ggml" -U 'GGML*_LIBRARY' -U whisper_LIBRARY -DPARLOO_SANITIZE="$sanitize" \
  "${tests[@]}" >/dev/null
cmake --build "$root/$dir" -j"$(nproc)" --target "$target"
