#!/usr/bin/env bash
# The window in which another program's write to a file would be lost: from
# the return of the command's last check of the file's version (a stat by
# name) to its first change of the file, the first pwrite over it on the
# path in place, the rename over it otherwise. A tracer adds its own delay
# to every call, so a preloaded shim (bench/window_shim.c) takes the times
# inside the process with CLOCK_MONOTONIC; it also times the flushes the
# check follows. Figures, not pass marks.
#
#   bash bench/window.sh                 200 runs of each case
#   RUNS=20 SIZES="102400" bash bench/window.sh
#   TEXSNIP=/path/to/texsnip bash bench/window.sh   that binary, unbuilt
#   WORK=/some/disk bash bench/window.sh  (default build-release/bench-window)
#
# The cases: a file of each of SIZES bytes (default 100 KB and 256 MiB),
# with a second hard link, rewritten in place through a journal, and with
# one name, rewritten by rename.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
need_packages "the window benchmark" "${build_packages[@]}" gcc:cc
if [ -n "${TEXSNIP:-}" ]; then
  texsnip=$TEXSNIP
else
  cmake --workflow --preset release >/dev/null
  texsnip=$root/build-release/texsnip
fi
work=${WORK:-$root/build-release/bench-window}
runs=${RUNS:-200}
sizes=${SIZES:-102400 268435456}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cc -O2 -Wall -Wextra -shared -fPIC -o "$work/window_shim.so" bench/window_shim.c -ldl
c++ -std=c++17 -O2 -I"$root" bench/make_corpus.cpp bench/corpus.cpp -o "$work/make_corpus"
source_file=f00000.tex

# Median, 99th percentile (nearest rank) and largest of the numbers on
# standard input, divided by $1 and printed with $2 decimals.
summary() {
  sort -n | awk -v unit="$1" -v digits="$2" '
    { v[NR] = $1 }
    END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      p = int(0.99 * NR); if (p < 0.99 * NR) p++
      f = "%." digits "f"
      printf f " / " f " / " f, m / unit, v[p] / unit, v[NR] / unit
    }'
}

rows=()
for size in $sizes; do
  mkdir -p "$work/pristine-$size"
  "$work/make_corpus" "$work/pristine-$size" 1 "$size"
  awk '/%<\*private>/,/%<\/private>/ { next } { printf "%s\r\n", $0 }' \
    "$work/pristine-$size/$source_file" >"$work/expected"
  for kind in linked single; do
    out=$work/window-$size-$kind.txt
    rm -f "$out"
    for ((i = 1; i <= runs; i++)); do
      rm -rf "$work/run" "$work/link"
      cp -a "$work/pristine-$size" "$work/run"
      if [ $kind = linked ]; then ln "$work/run/$source_file" "$work/link"; fi
      sync -f "$work/run"
      (cd "$work/run" && LD_PRELOAD="$work/window_shim.so" TEXSNIP_WINDOW_FILE=$source_file \
        TEXSNIP_WINDOW_OUT="$out" "$texsnip" markers.txt)
      if [ "$(wc -l <"$out")" != "$i" ]; then
        echo "run $i of the $kind file of $size bytes reported no window" >&2
        exit 1
      fi
    done
    cmp "$work/run/$source_file" "$work/expected"
    if [ $kind = linked ]; then
      cmp "$work/link" "$work/expected"
      label="in place, $size bytes, second link"
      flushes="fdatasync $(awk '{ print $3 }' "$out" | summary 1e6 2) ms; dir fsync $(awk '{ print $4 }' "$out" | summary 1e6 2) ms"
      if [ "$(awk '$1 != "pwrite"' "$out" | wc -l)" != 0 ]; then
        echo "the file with a second link was not rewritten in place" >&2
        exit 1
      fi
    else
      label="rename, $size bytes, one name"
      flushes="syncfs $(awk '{ print $5 }' "$out" | summary 1e6 2) ms"
      if [ "$(awk '$1 != "rename"' "$out" | wc -l)" != 0 ]; then
        echo "the file with one name was not renamed over" >&2
        exit 1
      fi
    fi
    rows+=("$(printf '| %-38s | %s | %s |' "$label" "$(awk '{ print $2 }' "$out" | summary 1e3 1)" "$flushes")")
  done
  rm -rf "$work/pristine-$size" "$work/run" "$work/link" "$work/expected"
done

echo "$(nproc) cores; $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }'); $runs runs of each"
echo "| case | window, µs: median / p99 / max | flushes before the check: median / p99 / max |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"
