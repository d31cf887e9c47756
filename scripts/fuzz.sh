#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang-14 (address and undefined-behaviour
# sanitizers) and runs each for a bounded time, seeded by fuzz/corpus/<target>/ and the
# kept findings in fuzz/regressions/<target>/. Exits non-zero when a target finds a fault.
#   scripts/fuzz.sh [seconds per target, default 60]
# The build goes to $OSTREL_FUZZ_BUILD (default build/fuzz); new inputs and findings stay
# there, never in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${OSTREL_FUZZ_BUILD:-build/fuzz}

CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 8

status=0
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  work="$build/work/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "=== $name: ${seconds} s"
  # The first corpus folder receives new inputs: the build's own, not the seeds.
  if ! "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "${seeds[@]}"; then
    echo "FAILED: $name; the input is in $artifacts/"
    status=1
  fi
done
exit $status
