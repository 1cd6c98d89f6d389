#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for a
# bounded time: fuzz.sh [SECONDS_PER_TARGET] [TARGET...]. The seeds in
# fuzz/corpus/<name>/ are copied to a scratch corpus, so a run never writes
# into the repository. Exits non-zero when any target finds a crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
prefix=$("$root/scripts/whisper.sh")
# As in build.sh: the package directories named and the libraries found again,
# so that a new prefix (new flags or patches) replaces the old one.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_PREFIX_PATH="$prefix" \
  -Dwhisper_DIR="$prefix/lib/cmake/whisper" -Dggml_DIR="$prefix/lib/cmake/ggml" \
  -U 'GGML*_LIBRARY' -U whisper_LIBRARY -DPARLOO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-fuzz" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus="$scratch/$name"
  mkdir -p "$corpus" "$scratch/artifacts-$name"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  log="$scratch/$name.log"
  if "$root/build-fuzz/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$scratch/artifacts-$name/" "$corpus" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $target ok, $execs executions in ${seconds}s"
  else
    failed=1
    echo "fuzz: $target FAILED"
    tail -n 60 "$log"
    mkdir -p "$root/build-fuzz/artifacts"
    cp -r "$scratch/artifacts-$name/." "$root/build-fuzz/artifacts/" 2>/dev/null || true
  fi
done
exit $failed
