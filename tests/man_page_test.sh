#!/usr/bin/env bash
# The manual page as a user meets it: groff formats it without a single
# warning, man renders it, and it has every section a reader looks for and
# the version of this build.
#
#   bash tests/man_page_test.sh build/texsnip.1 0.1.0
set -euo pipefail
page=$1
version=$2
for tool in groff:groff-base man:man-db; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "skipped: ${tool%%:*} is not installed (Debian package ${tool#*:}; bash tests/run.sh installs it)"
    exit 77
  fi
done
export LC_ALL=C.UTF-8
failed=0

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff -man -Tutf8 -ww warns about $page:"
  echo "$warnings"
  failed=1
fi

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
text=$(MANWIDTH=80 man -l -P cat "$page" 2>"$errors")
if [ -s "$errors" ]; then
  echo "man -l $page printed on standard error:"
  cat "$errors"
  failed=1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES \
  "BEFORE YOU PUBLISH" SAFETY CAVEATS VERSION; do
  if ! grep -qx "$section" <<<"$text"; then
    echo "man -l $page shows no section $section"
    failed=1
  fi
done
if ! grep -q "texsnip $version" <<<"$text"; then
  echo "man -l $page does not show the version $version"
  failed=1
fi
exit "$failed"
