#!/usr/bin/env bash
# What `cmake --install` puts under a prefix: a stripped command that runs,
# its manual page and the Debian changelog compressed as Debian wants them,
# the README, the CHANGELOG and the licence in Debian's copyright form, and
# nothing else; and what tools/uninstall.sh leaves: nothing of texsnip, and
# every directory that was there before.
#
#   bash tests/install_test.sh BUILD_DIR EXAMPLE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
example=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in readelf:binutils gzip:gzip od:coreutils; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "skipped: ${tool%%:*} is not installed (Debian package ${tool#*:})"
    exit 77
  fi
done
scratch=$(mktemp -d)
# The installs below write the build tree's manifest and install record;
# a developer's own install from this tree must still be uninstallable.
for kept in install_manifest.txt install_record.txt; do
  if [ -e "$build/$kept" ]; then
    cp -p "$build/$kept" "$scratch/$kept"
  fi
done
# shellcheck disable=SC2317  # called by the trap
restore() {
  local kept
  for kept in install_manifest.txt install_record.txt; do
    rm -f "$build/$kept"
    if [ -e "$scratch/$kept" ]; then
      cp -p "$scratch/$kept" "$build/$kept"
    fi
  done
  rm -rf "$scratch"
}
trap restore EXIT
failed=0
fail() {
  echo "$*"
  failed=1
}

prefix=$scratch/fresh/usr
mkdir "$scratch/fresh"
cmake --install "$build" --prefix "$prefix" >/dev/null
expected="bin/texsnip
share/doc/texsnip/CHANGELOG.md
share/doc/texsnip/README.md
share/doc/texsnip/changelog.gz
share/doc/texsnip/copyright
share/doc/texsnip/doc/benchmarks.md
share/doc/texsnip/doc/crashes.md
share/doc/texsnip/doc/errors.md
share/doc/texsnip/doc/guarantees.md
share/doc/texsnip/doc/testing.md
share/doc/texsnip/doc/windows.md
share/man/man1/texsnip.1.gz"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "installed files differ from what is expected:"
  diff <(echo "$expected") <(echo "$actual") || true
fi

if readelf -S "$prefix/bin/texsnip" | grep -q '\.symtab'; then
  fail "the installed command is not stripped"
fi

# gzip -9n: the header names no file and no time (flags 0, time 0) and
# tells of the slowest, best compression (extra flags 2).
for gz in share/man/man1/texsnip.1.gz share/doc/texsnip/changelog.gz; do
  header=$(od -An -tu1 -j3 -N6 "$prefix/$gz" | tr -s ' ')
  if ! gzip -t "$prefix/$gz" || [ "$header" != " 0 0 0 0 0 2" ]; then
    fail "$gz is not what gzip -9n makes (flags, time and extra flags:$header)"
  fi
done
if ! gzip -dc "$prefix/share/man/man1/texsnip.1.gz" | cmp -s - "$build/texsnip.1"; then
  fail "the installed manual page is not the built one"
fi

# The licence's holder and text, in the form Debian reads, word for word.
copyright=$prefix/share/doc/texsnip/copyright
holder=$(sed -n 's/^Copyright (c) //p' "$root/LICENSE")
if ! grep -qx "Copyright: $holder" "$copyright" ||
  ! diff <(sed -n '/^Copyright (c) /,$p' "$root/LICENSE" | tail -n +3) \
    <(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//'); then
  fail "copyright does not carry LICENSE's holder and text:"
  cat "$copyright"
fi

# The changelog's entry is this version, and its date names the right day
# of the week.
version=$("$build/texsnip" --version | tr -d '\r' | sed 's/^texsnip //')
changelog=$(gzip -dc "$prefix/share/doc/texsnip/changelog.gz")
date=$(echo "$changelog" | sed -n 's/^ -- [^<]* <[^>]*>  \([A-Z][a-z][a-z]\), \(.*\)$/\1 \2/p')
if [ "$(echo "$changelog" | head -n 1)" != "texsnip ($version) unstable; urgency=medium" ] ||
  [ -z "$date" ] || [ "$(LC_ALL=C date -u -d "${date#* }" +%a 2>&1)" != "${date%% *}" ]; then
  fail "the changelog's entry is not one for $version with a right date:"
  echo "$changelog"
fi

# The stripped command does what the build tree's command does, and its
# failure report points at the same place in the code.
run() {
  local binary=$1 dir=$2 status=0
  mkdir -p "$dir"
  cp "$example"/markers.txt "$example"/*.tex "$dir"
  (cd "$dir" && "$binary" markers.txt >output) || status=$?
  echo "status $status" >"$dir/status"
  (cd "$dir" && "$binary" /proc/self/mem >report) || true
}
run "$build/texsnip" "$scratch/runs/built"
run "$prefix/bin/texsnip" "$scratch/runs/installed"
if ! diff -r "$scratch/runs/built" "$scratch/runs/installed"; then
  fail "the installed command and the built one leave different files or reports"
fi
if ! grep -q '^status 0$' "$scratch/runs/installed/status" ||
  ! grep -q '^Exception EInOutError in module texsnip at ' "$scratch/runs/installed/report"; then
  fail "the installed command did not run as it should:"
  cat "$scratch/runs/installed/status" "$scratch/runs/installed/report"
fi

# Uninstalling. Into a new prefix, installed twice over as an upgrade does,
# everything goes, the directories the first install made included. Into
# a DESTDIR that already has an empty bin/ and another package's documents,
# those stay as they were.
left_after_uninstall() {
  bash "$root/tools/uninstall.sh" "$build" >/dev/null
  (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
}
cmake --install "$build" --prefix "$prefix" >/dev/null
left=$(left_after_uninstall "$scratch/fresh")
if [ -n "$left" ]; then
  fail "after installing into a new prefix twice and uninstalling, these are left:"
  echo "$left"
fi

staged=$scratch/staged
mkdir -p "$staged/usr/bin" "$staged/usr/share/doc/other"
echo other >"$staged/usr/share/doc/other/copyright"
DESTDIR=$staged cmake --install "$build" --prefix /usr >/dev/null
expected="usr
usr/bin
usr/share
usr/share/doc
usr/share/doc/other
usr/share/doc/other/copyright"
left=$(left_after_uninstall "$staged")
if [ "$left" != "$expected" ]; then
  fail "after installing into a DESTDIR and uninstalling, what is left differs from what was there:"
  diff <(echo "$expected") <(echo "$left") || true
fi
exit "$failed"
