#!/usr/bin/env bash
# Builds the release packages of a configured build tree and checks them without
# installing anything: the contents of each archive against the tools of the build
# (packaging/tools.txt), lintian on each .deb (no error, no warning), and a run of the
# tools from an extracted copy of the .deb. Usage: check-packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
cd "$build"
rm -rf packages
cpack -B packages >/dev/null

fail() { echo "check-packages: $*" >&2; exit 1; }
expect_in() {  # expect_in LIST NAME...
  local list=$1; shift
  for name in "$@"; do grep -qx -- "$name" <<<"$list" || fail "missing from package: $name"; done
}
mapfile -t tools <packaging/tools.txt
[ ${#tools[@]} -gt 0 ] || fail "no tools listed in $build/packaging/tools.txt"
doc=share/doc/ostrel-tools

if compgen -G "packages/*.zip" >/dev/null; then
  zip=$(ls packages/*.zip)
  list=$(unzip -Z1 "$zip" | sed 's|^[^/]*/||')
  wanted=("$doc/README.md" "$doc/LICENSE")
  for t in "${tools[@]}"; do wanted+=("bin/$t.exe" "$doc/$t.html"); done
  expect_in "$list" "${wanted[@]}"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  unzip -q "$zip" -d "$scratch"
  for t in "${tools[@]}"; do
    file -b "$scratch"/*/"bin/$t.exe" | grep -q 'stripped' || fail "bin/$t.exe is not stripped"
  done
  echo "check-packages: $(basename "$zip") holds ${tools[*]} (stripped), their manual pages as HTML, README and licence"
  exit 0
fi

deb=$(ls packages/ostrel-tools_*.deb)
dbgsym=$(ls packages/ostrel-tools-dbgsym_*.deb)
tgz=$(ls packages/*.tar.gz)
wanted=("$doc/README.md" "$doc/LICENSE" "$doc/copyright" "$doc/changelog.gz")
for t in "${tools[@]}"; do wanted+=("bin/$t" "share/man/man1/$t.1.gz"); done
list=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./usr/||')
expect_in "$list" "${wanted[@]}"
# A manual page only for a program the package holds.
for page in $(grep '^share/man/man1/.' <<<"$list"); do
  name=$(basename "$page" .1.gz)
  grep -qx "bin/$name" <<<"$list" || fail "$page ships without bin/$name"
done
expect_in "$(tar -tzf "$tgz" | sed 's|^[^/]*/||')" "${wanted[@]}"

# Errors and warnings come as E: and W: lines; info and pedantic notes are not shown.
for package in "$deb" "$dbgsym"; do
  report=$(lintian --fail-on none "$package" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$report" ] || fail "lintian on $(basename "$package"):"$'\n'"$report"
done
echo "check-packages: $(basename "$deb"), $(basename "$dbgsym") and $(basename "$tgz") hold ${tools[*]};" \
  "lintian reports no error and no warning"

# Run the tools from an extracted copy, as a user would run the installed ones.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -x "$dbgsym" "$scratch/root"
# The installed README is for users of the tools: the source tree's scripts are not there.
! grep -n 'scripts/' "$scratch/root/usr/$doc/README.md" || fail "the installed README names scripts"
bin=$scratch/root/usr/bin
for t in "${tools[@]}"; do
  file -b "$bin/$t" | grep -q ', stripped' || fail "usr/bin/$t is not stripped"
  link=$(readelf --string-dump=.gnu_debuglink "$bin/$t" | grep -o "$t\.debug" || true)
  [ "$link" = "$t.debug" ] || fail "usr/bin/$t does not name its debug file"
  # Debuggers find the debug file by the binary's build id.
  id=$(readelf -n "$bin/$t" 2>/dev/null | sed -n 's/.*Build ID: *//p')
  debug=$scratch/root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$debug" ] || fail "no debug file for usr/bin/$t (build id '$id') in $(basename "$dbgsym")"
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "the debug file of $t holds no debug information"
  gzip -t "$scratch/root/usr/share/man/man1/$t.1.gz" || fail "manual page of $t"
done
export OSTREL_REGISTRY="$scratch/registry.reg"
expect_run() {  # expect_run STATUS PATTERN COMMAND...: the status and a line of output
  local status=$1 pattern=$2; shift 2
  set +e
  "$@" >"$scratch/out" 2>&1
  local got=$?
  set -e
  [ $got -eq "$status" ] && grep -q -- "$pattern" "$scratch/out" ||
    fail "extracted $(basename "$1") $*: status $got, output:"$'\n'"$(cat "$scratch/out")"
}
for t in "${tools[@]}"; do
  case $t in
    ipodrive) expect_run 1 '^Usage: ipodrive' "$bin/ipodrive" -qhelp ;;
    dynfold) expect_run 1 "^Usage: .*dynfold" "$bin/dynfold" ;;
    ccdispatch) expect_run 255 "could not be found" env PATH=/nonexistent "$bin/ccdispatch" ;;
    devrestore) expect_run 0 '^Usage: .*devrestore' "$bin/devrestore" --help ;;
    CcChooser) expect_run 0 '^cl$' "$bin/CcChooser" --show ;;
    dynshow) expect_run 0 '^dynshow' "$bin/dynshow" --version ;;
    ccback | ftback) expect_run 0 "^$t (ostrel-tools) " "$bin/$t" --version ;;
    ipoasm) expect_run 1 'no source file named' "$bin/ipoasm" ;;
    *) fail "$t: no run check in $0" ;;
  esac
done
(cd "$scratch" && "$bin/devrestore") >"$scratch/out" 2>&1 || fail "extracted devrestore"
echo "check-packages: every tool ran from an extracted copy; nothing was installed"
