#!/usr/bin/env bash
# What `cmake --install` puts under a prefix: a stripped command that runs,
# its manual page, and the README and LICENSE, and nothing else.
#
#   bash tests/install_test.sh BUILD_DIR EXAMPLE_DIR
set -euo pipefail
build=$1
example=$2
if ! command -v readelf >/dev/null 2>&1; then
  echo "skipped: readelf is not installed (Debian package binutils, which g++ brings)"
  exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
failed=0

expected="usr/bin/texsnip
usr/share/doc/texsnip/CHANGELOG.md
usr/share/doc/texsnip/LICENSE
usr/share/doc/texsnip/README.md
usr/share/man/man1/texsnip.1"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "installed files differ from what is expected:"
  diff <(echo "$expected") <(echo "$actual") || true
  failed=1
fi

if readelf -S "$prefix/usr/bin/texsnip" | grep -q '\.symtab'; then
  echo "the installed command is not stripped"
  failed=1
fi

# The stripped command does what the build tree's command does, and its
# failure report points at the same place in the code.
run() {
  local binary=$1 dir=$2 status=0
  mkdir "$dir"
  cp "$example"/markers.txt "$example"/*.tex "$dir"
  (cd "$dir" && "$binary" markers.txt >output) || status=$?
  echo "status $status" >"$dir/status"
  (cd "$dir" && "$binary" /proc/self/mem >report) || true
}
run "$build/texsnip" "$prefix/built"
run "$prefix/usr/bin/texsnip" "$prefix/installed"
if ! diff -r "$prefix/built" "$prefix/installed"; then
  echo "the installed command and the built one leave different files or reports"
  failed=1
fi
if ! grep -q '^status 0$' "$prefix/installed/status" ||
  ! grep -q '^Exception EInOutError in module texsnip at ' "$prefix/installed/report"; then
  echo "the installed command did not run as it should:"
  cat "$prefix/installed/status" "$prefix/installed/report"
  failed=1
fi
exit "$failed"
