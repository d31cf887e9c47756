#!/usr/bin/env bash
# First look at the profile merger: builds dynfold and dynshow natively, merges a copy of
# the example profile directory with the debug dump on, and shows the database it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/example-native
if [ ! -f "$build/CMakeCache.txt" ]; then
  # Only the tool: no test framework is needed for a first look.
  cmake --preset native -B "$build" -DOSTREL_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target dynfold dynshow >/dev/null

# A copy, so that the shipped files stay as they are and the run can be repeated.
work="$build/example-profile"
rm -rf "$work"
mkdir -p "$work"
cp examples/profile/*.dyn "$work/"

echo "== PROF_MERGE_DEBUG=1 dynfold -ta -ilp32 -prof_dir $work"
echo "   (progress, warnings and the dump of the routine table, all on standard error)"
echo
status=0
PROF_MERGE_DEBUG=1 "$build/bin/dynfold" -ta -ilp32 -prof_dir "$work" || status=$?
echo "== exit status $status"
echo
echo "== its first bytes (magic 0xdc0b, files opened, routines, then the first record)"
od -A d -t x4 -N 64 "$work/pgopti.dpi"
echo
echo "== dynshow --routines $work/pgopti.dpi"
"$build/bin/dynshow" --routines "$work/pgopti.dpi" || status=$?
exit $status
