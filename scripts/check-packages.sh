#!/usr/bin/env bash
# Builds the release packages of a configured build tree and checks them: the contents
# lists of each archive, and for the .deb a real install, a run of every tool, and a
# clean removal.  Usage: check-packages.sh BUILD_DIR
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

if compgen -G "packages/*.zip" >/dev/null; then
  zip=$(ls packages/*.zip)
  list=$(unzip -Z1 "$zip" | sed 's|^[^/]*/||')
  expect_in "$list" bin/ipodrive.exe bin/dynfold.exe bin/ccdispatch.exe bin/devrestore.exe \
    bin/CcChooser.exe share/doc/ostrel-tools/README.md share/doc/ostrel-tools/LICENSE
  echo "check-packages: $(basename "$zip") holds the five executables, README and licence"
  exit 0
fi

tgz=$(ls packages/*.tar.gz)
deb=$(ls packages/*.deb)
tools=(ipodrive dynfold ccdispatch devrestore)
wanted=()
for t in "${tools[@]}"; do wanted+=("bin/$t" "share/man/man1/$t.1"); done
wanted+=(share/man/man1/CcChooser.1 share/doc/ostrel-tools/README.md share/doc/ostrel-tools/LICENSE)

list=$(tar -tzf "$tgz" | sed 's|^[^/]*/||')
expect_in "$list" "${wanted[@]}"
list=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./usr/||')
expect_in "$list" "${wanted[@]}"
echo "check-packages: $(basename "$tgz") and $(basename "$deb") hold the tools, manual pages, README and licence"

# Install for real, run each tool as a user would, remove again.
[ "$(id -u)" -eq 0 ] || { echo "check-packages: not root, install check skipped"; exit 0; }
package=$(dpkg-deb -f "$deb" Package)
dpkg -i "$deb" >/dev/null
trap 'dpkg -r "$package" >/dev/null 2>&1 || true' EXIT
scratch=$(mktemp -d)
export OSTREL_REGISTRY="$scratch/registry.reg"
set +e
/usr/bin/ipodrive -qhelp >"$scratch/out" 2>&1; [ $? -eq 1 ] && grep -q '^Usage: ipodrive' "$scratch/out" || fail "installed ipodrive -qhelp"
/usr/bin/dynfold >"$scratch/out" 2>&1; [ $? -eq 1 ] && grep -q '^Usage: /usr/bin/dynfold' "$scratch/out" || fail "installed dynfold usage"
PATH=/usr/bin:/bin /usr/bin/ccdispatch >"$scratch/out" 2>&1; [ $? -eq 255 ] && grep -q "could not be found" "$scratch/out" || fail "installed ccdispatch"
(cd "$scratch" && /usr/bin/devrestore) >"$scratch/out" 2>&1; [ $? -eq 0 ] || fail "installed devrestore"
set -e
man -w ipodrive >/dev/null 2>&1 || [ -f /usr/share/man/man1/ipodrive.1.gz ] || [ -f /usr/share/man/man1/ipodrive.1 ] || fail "manual page not installed"
dpkg -r "$package" >/dev/null
trap - EXIT
for t in "${tools[@]}"; do [ ! -e "/usr/bin/$t" ] || fail "/usr/bin/$t left after removal"; done
rm -rf "$scratch"
echo "check-packages: $package installed, every tool ran, removed cleanly"
