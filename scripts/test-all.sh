#!/usr/bin/env bash
# The whole test run: install what is needed, then configure, build and test every
# preset (Linux, Linux with sanitizers, the merger under ThreadSanitizer, 32-bit Windows
# under Wine), check the release
# packages, check the formatting, lint the manual pages, and run every fuzz target for a bounded time.
#   scripts/test-all.sh                 everything
#   scripts/test-all.sh native win32    only these presets (no fuzzing)
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

# native-tsan builds and runs only the merger's tests of its threads (CMakePresets.json).
presets=(native native-asan native-tsan win32)
fuzz=yes
if [ $# -gt 0 ]; then presets=("$@"); fuzz=no; fi
# Build and test jobs: CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL when set,
# else one per core.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
failed=()

echo "=== formatting: clang-format-14"
unformatted=$(git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror 2>&1 |
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' | cut -d: -f1 | sort -u)
if [ -n "$unformatted" ]; then echo "$unformatted"; failed+=("formatting"); else echo "clean"; fi

echo "=== manual pages: mandoc lint"
lint=$(mandoc -T lint -W warning man/*.1 2>&1)
if [ -n "$lint" ]; then echo "$lint"; failed+=("manual pages"); else echo "clean"; fi

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" -DOSTREL_WERROR=ON >/dev/null || ! cmake --build --preset "$preset"; then
    failed+=("$preset build"); continue
  fi
  echo "=== $preset: test"
  # Under load Wine now and then crashes a unit-test program while it exits, after it
  # passed and reported; build/win32/wine-test.sh runs only such a test once more.
  ctest --preset "$preset" || failed+=("$preset tests")
  if [ "$preset" = win32 ]; then
    # Stop the wineserver that this run started in the build's own prefix.
    WINEPREFIX="$PWD/build/win32/wineprefix" wineserver -k 2>/dev/null || true
  fi
  if [ "$preset" = native ] || [ "$preset" = win32 ]; then
    echo "=== $preset: packages"
    bash scripts/check-packages.sh "build/$preset" || failed+=("$preset packages")
  fi
done

if [ $fuzz = yes ] && [ -x scripts/fuzz.sh ]; then
  echo "=== fuzzing"
  bash scripts/fuzz.sh "${OSTREL_FUZZ_SECONDS:-60}" || failed+=("fuzzing")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed"
