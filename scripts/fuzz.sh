#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang-22 (address and undefined-behaviour
# sanitizers) and runs them all at once, one process each, for a bounded time, seeded by
# fuzz/corpus/<target>/ and the kept findings in fuzz/regressions/<target>/. Prints each
# target's executions and executions per second, and exits non-zero when any target
# finds a crash, a leak or a timeout.
#   scripts/fuzz.sh [seconds per target, default 60]    the test run (about a minute)
#   scripts/fuzz.sh 3600                                 the long run, one hour per target
#   scripts/fuzz.sh 60 regfile_fuzz winargs_fuzz         only these targets
# The build goes to $OSTREL_FUZZ_BUILD (default build/fuzz); new inputs and findings stay
# there, never in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${OSTREL_FUZZ_BUILD:-build/fuzz}

names=()
if [ $# -gt 0 ]; then
  names=("$@")
else
  for source in fuzz/*_fuzz.cpp; do names+=("$(basename "$source" .cpp)"); done
fi

# The project's own build with OSTREL_FUZZ: its libraries instrumented, and only the fuzz
# targets built. A build folder configured from fuzz/ alone (as fuzz.sh once did) is made anew.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
# clang-22: the back end's target links LLVM 22, whose headers need a compiler as new.
CC=clang-22 CXX=clang++-22 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${OSTREL_FUZZ_JOBS:-6}" --target "${names[@]}"
# Sanitizer reports name functions and lines when the symbolizer is found.
symbolizer=/usr/lib/llvm-22/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"

pids=()
for name in "${names[@]}"; do
  work="$build/work/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  # fuzz/<target>.options: further options of one target, one a line ("#" comments).
  extra=()
  if [ -f "fuzz/$name.options" ]; then
    mapfile -t extra < <(grep -v '^[[:space:]]*\(#\|$\)' "fuzz/$name.options")
  fi
  echo "=== $name: ${seconds} s ${extra[*]}"
  # The first corpus folder receives new inputs: the build's own, not the seeds.
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${extra[@]}" -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$build/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$name.log" | tail -1)
  if [ -z "$runs" ]; then  # a target in fork mode reports "#RUNS: ... exec/s: RATE ..." lines
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$build/$name.log" | tail -1)
    rate=$(sed -n 's/^#[0-9]*: cov:.* exec\/s: \([0-9]*\).*/\1/p' "$build/$name.log" | tail -1)
  fi
  echo "$name: $result, ${runs:-?} executions, ${rate:-?} exec/s"
  if [ $result = FAILED ]; then
    # The report and the input that caused it.
    grep -E '^(==[0-9]+==|SUMMARY|.*runtime error|.*Test unit written)' "$build/$name.log" | head -20 || true
    echo "  the input is in $build/artifacts/$name/, the whole log in $build/$name.log"
  fi
done
exit $status
