#!/usr/bin/env bash
# Hostile inputs: the command's time and peak memory on inputs built to hurt
# it, each checked for the right bytes afterwards. Figures, not pass marks:
# run it by hand and compare side by side.
#
#   bash bench/hostile.sh                 every case, 3 runs each
#   RUNS=1 CASES="line pairs" bash bench/hostile.sh
#   WORK=/some/disk bash bench/hostile.sh (default /tmp/texsnip-hostile)
#
# Needs GNU time (Debian package time) and awk. The cases:
#
#   big     one file of 1 GiB, one pair
#   line    one line of 256 MiB, without and with lone CRs (one per KiB)
#   pairs   100,000 pairs over 20 files of 100 KB, against 1 pair; and the
#           marker file alone (no source)
#   prefix  10,000 pairs sharing a 32-byte prefix, over PREFIX_LINES lines
#           (default 10,000) where the prefix occurs on every line
#   marker  a start marker of 1 MiB, over 8 MiB of text that holds it twice
#   files   20,000 files of 1 KB
#   names   a source for every byte value a name may hold, and two names
#           that hold them all
set -euo pipefail
# Names are bytes, not characters.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target texsnip texsnip_make_corpus >/dev/null
build=$root/build
texsnip=${TEXSNIP:-$build/texsnip}
work=${WORK:-/tmp/texsnip-hostile}
runs=${RUNS:-3}
cases=${CASES:-big line pairs prefix marker files names}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Runs the command in a fresh copy of $work/$1 (restored before every run)
# and prints its time and peak memory; the last run's result stays in
# $work/run for the caller to check.
measure() {
  local name=$1 label=$2
  local line=""
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/run"
    cp -a "$work/$name" "$work/run"
    sync -f "$work/run"
    local figures
    figures=$(cd "$work/run" && /usr/bin/time -f '%e %M' "$texsnip" markers.txt 2>&1 >/dev/null)
    line+=" $(awk '{ printf "%.3f s %.1f MiB", $1, $2 / 1024 }' <<<"$figures");"
  done
  printf '%-44s%s\n' "$label" "$line"
}

# The corpus's blocks as a plain range, for checking the command's bytes.
expect_stripped() {
  awk '/%<\*private>/,/%<\/private>/ { next } { printf "%s\r\n", $0 }' "$1"
}

check() {
  if cmp -s "$1" "$2"; then return; fi
  echo "WRONG BYTES: $1" >&2
  exit 1
}

for case in $cases; do
  case $case in
  big)
    mkdir -p "$work/big"
    "$build/texsnip_make_corpus" "$work/big" 1 $((1 << 30))
    measure big "1 GiB file, one pair"
    expect_stripped "$work/big/f00000.tex" >"$work/expected"
    check "$work/run/f00000.tex" "$work/expected"
    rm -rf "$work/big" "$work/expected"
    ;;
  line)
    for kind in plain crs; do
      mkdir -p "$work/line-$kind"
      printf '%%<*private>\n%%</private>\n' >"$work/line-$kind/markers.txt"
      # 1 KiB pieces; with lone CRs, one in each.
      if [ $kind = crs ]; then piece="$(printf 'x%.0s' {1..511})"$'\r'"$(printf 'y%.0s' {1..511})"; else piece="$(printf 'x%.0s' {1..1023})"; fi
      {
        printf 'head\n'
        # yes ends by a broken pipe, which is how it is meant to end.
        { yes "$piece" || true; } | head -c $((256 << 20)) | tr '\n' 'z'
        printf '\ntail\n'
      } >"$work/line-$kind/a.tex"
      measure line-$kind "256 MiB line, $([ $kind = crs ] && echo 'lone CRs' || echo 'no CR')"
      tr -d '\r' <"$work/line-$kind/a.tex" | sed 's/$/\r/' >"$work/expected"
      check "$work/run/a.tex" "$work/expected"
      rm -rf "$work/line-$kind" "$work/expected"
    done
    ;;
  pairs)
    for pairs in 1 100000; do
      mkdir -p "$work/pairs-$pairs"
      "$build/texsnip_make_corpus" "$work/pairs-$pairs" 20 100000 --pairs $pairs
      measure pairs-$pairs "20 files of 100 KB, $pairs pairs"
    done
    expect_stripped "$work/pairs-1/f00007.tex" >"$work/expected"
    check "$work/run/f00007.tex" "$work/expected"
    mkdir -p "$work/pairs-alone"
    cp "$work/pairs-100000/markers.txt" "$work/pairs-alone/"
    measure pairs-alone "100,000 pairs, no source"
    rm -rf "$work"/pairs-* "$work/expected"
    ;;
  prefix)
    mkdir -p "$work/prefix"
    p=$(printf 'P%.0s' {1..32})
    awk -v p="$p" 'BEGIN { for (k = 1; k <= 10000; k++) printf "%s<start%05d>\n%s<end%05d>\n", p, k, p, k }' \
      >"$work/prefix/markers.txt"
    awk -v p="$p" -v n="${PREFIX_LINES:-10000}" 'BEGIN {
        for (i = 0; i < n; i++) {
          if (i == int(n / 2)) print "open " p "<start09999> here"
          else if (i == int(n / 2) + 10) print "close " p "<end09999> here"
          else printf "line %d %s<stop> and some text after it\n", i, p
        }
      }' >"$work/prefix/a.tex"
    measure prefix "10,000 pairs, shared prefix, ${PREFIX_LINES:-10000} lines"
    awk '/<start09999>/,/<end09999>/ { next } { printf "%s\r\n", $0 }' "$work/prefix/a.tex" >"$work/expected"
    check "$work/run/a.tex" "$work/expected"
    rm -rf "$work/prefix" "$work/expected"
    ;;
  marker)
    mkdir -p "$work/marker"
    big=$(head -c $((1 << 20)) /dev/zero | tr '\0' 'm')
    printf '%s\nEND\n' "$big" >"$work/marker/markers.txt"
    {
      for i in $(seq 1 70000); do echo "line $i mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm text"; done
      printf 'x%s\nhidden\nEND\n' "$big"
      for i in $(seq 1 70000); do echo "line $i mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm text"; done
    } >"$work/marker/a.tex"
    measure marker "1 MiB start marker over 8 MiB of text"
    grep -v -e '^x' -e '^hidden' -e '^END' "$work/marker/a.tex" | sed 's/$/\r/' >"$work/expected"
    check "$work/run/a.tex" "$work/expected"
    rm -rf "$work/marker" "$work/expected"
    ;;
  files)
    mkdir -p "$work/files"
    "$build/texsnip_make_corpus" "$work/files" 20000 1000
    measure files "20,000 files of 1 KB"
    expect_stripped "$work/files/f12345.tex" >"$work/expected"
    check "$work/run/f12345.tex" "$work/expected"
    rm -rf "$work/files" "$work/expected"
    ;;
  names)
    mkdir -p "$work/names"
    printf '%%<*private>\n%%</private>\n' >"$work/names/markers.txt"
    source_text=$'keep\n%<*private>\nsecret\n%</private>\n'
    # Every byte but NUL and "/" can stand in a name; "n" first keeps the
    # dot from hiding one, and two long names hold every byte between them.
    all=""
    for b in $(seq 1 255); do
      [ "$b" = 47 ] && continue
      c=$(printf "\\$(printf '%03o' "$b")")
      [ "$b" = 10 ] && c=$'\n'
      printf '%s' "$source_text" >"$work/names/n$c.tex"
      all+=$c
    done
    printf '%s' "$source_text" >"$work/names/${all:0:127}.tex"
    printf '%s' "$source_text" >"$work/names/n${all:127}.tex"
    measure names "$(find "$work/names" -name '*.tex' | wc -l) names with every byte value"
    bad=$(find "$work/run" -name '*.tex' -exec sh -c '[ "$(cat "$1")" = "$(printf "keep\r")" ] || echo "$1"' _ {} \; | wc -l)
    [ "$bad" = 0 ] || { echo "WRONG BYTES in $bad named files" >&2; exit 1; }
    rm -rf "$work/names"
    ;;
  esac
done
