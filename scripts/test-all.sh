#!/usr/bin/env bash
# The whole test run: install what is needed, then configure, build and test every
# preset (Linux, Linux with sanitizers, 32-bit Windows under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=(native native-asan win32)
[ $# -gt 0 ] && presets=("$@")
jobs=$(nproc)

status=0
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" -DOSTREL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" || status=1
  if [ "$preset" = win32 ]; then
    # Stop the wineserver this run started in the build's own prefix.
    WINEPREFIX="$PWD/build/win32/wineprefix" wineserver -k 2>/dev/null || true
  fi
done
exit $status
