#!/usr/bin/env bash
# The rewrite in place of a large file with a second hard link, which goes
# through a journal on the disk, against the rewrite by rename of the same
# file with one name; and the recovery of a journal that a run killed half
# way through its overwrite left behind. Wall time and peak resident
# memory, from GNU time; figures, not pass marks.
#
#   bash bench/in_place.sh             a source of 256 MiB (SIZE bytes) before
#                                      its lines end in CR LF, 3 runs each
#   RUNS=1 SIZE=67108864 bash bench/in_place.sh
#   TEXSNIP=/path/to/texsnip bash bench/in_place.sh   that binary, unbuilt
#   WORK=/some/disk bash bench/in_place.sh  (default build-release/bench-in-place)
#
# Needs GNU time and strace, which it installs as root on Debian. The
# cases:
#
#   in place  the file has a second name, so a rename would split the two
#   rename    the same file with one name
#   recovery  a run killed by strace on entry to a pwrite64 half way through
#             the overwrite leaves a file of old and new bytes and its
#             journal; the run measured has markers that occur nowhere, so
#             its only work is to put the old bytes back (checked with cmp)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
need_packages "the in-place benchmark" "${build_packages[@]}" time:/usr/bin/time strace:strace
if [ -n "${TEXSNIP:-}" ]; then
  texsnip=$TEXSNIP
else
  cmake --workflow --preset release >/dev/null
  texsnip=$root/build-release/texsnip
fi
work=${WORK:-$root/build-release/bench-in-place}
runs=${RUNS:-3}
size=${SIZE:-$((256 << 20))}
# The step in which the overwrite copies the journal over the file.
step=$((1 << 20))
rm -rf "$work"
mkdir -p "$work/pristine"
trap 'rm -rf "$work"' EXIT

# The corpus tool alone, without the test and benchmark build it usually
# comes with.
c++ -std=c++17 -O2 -I"$root" bench/make_corpus.cpp bench/corpus.cpp -o "$work/make_corpus"
"$work/make_corpus" "$work/pristine" 1 "$size"
source_file=f00000.tex
# Every line of the source ends in CR LF, as the command writes them, so
# that a run with markers that occur nowhere has nothing to change once the
# old bytes are back.
sed -i 's/$/\r/' "$work/pristine/$source_file"
awk '/%<\*private>/,/%<\/private>/ { next } { print }' \
  "$work/pristine/$source_file" >"$work/expected"
printf '%%<*texsnip-bench-nowhere>\n%%</texsnip-bench-nowhere>\n' >"$work/nowhere.txt"
new_size=$(stat -c %s "$work/expected")
steps=$(((new_size + step - 1) / step))
# The first pwrite64 of a run seals the journal's header; the steps over
# the file follow. The kill lands on entry to the step in the middle, so
# the steps before it are done and the rest are not.
kill_at=$((1 + steps / 2 + 1))

check() {
  if cmp -s "$1" "$2"; then return; fi
  echo "WRONG BYTES: $1 is not $2" >&2
  exit 1
}

# A fresh copy of the pristine directory in $work/run, with a second name
# for its source outside it when asked, flushed to the disk.
prepare() {
  rm -rf "$work/run" "$work/link"
  cp -a "$work/pristine" "$work/run"
  if [ "$1" = linked ]; then ln "$work/run/$source_file" "$work/link"; fi
  sync -f "$work/run"
}

# Runs the command in $work/run under GNU time with the markers $1 and
# appends "seconds KiB" to $work/figures.
timed() {
  (cd "$work/run" && /usr/bin/time -v -o "$work/time.txt" "$texsnip" "$1" >/dev/null)
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
    /Maximum resident set size/ { kib = $2 }
    END { print s, kib }' "$work/time.txt" >>"$work/figures"
}

# Leaves $work/run as a run killed half way through its overwrite left it.
killed_run() {
  prepare linked
  local status=0
  # The braces take the shell's own note of the kill away with the output.
  { (cd "$work/run" && strace -f -o /dev/null -e trace=pwrite64 \
    -e inject=pwrite64:signal=KILL:when="$kill_at" "$texsnip" markers.txt); } >/dev/null 2>&1 ||
    status=$?
  local journals
  journals=$(find "$work/run" -maxdepth 1 -name '.texsnip-journal-*' | wc -l)
  if [ "$status" != 137 ] || [ "$journals" != 1 ] ||
    cmp -s "$work/run/$source_file" "$work/pristine/$source_file" ||
    cmp -s "$work/run/$source_file" "$work/expected"; then
    echo "the killed run did not stop half way (status $status, $journals journals)" >&2
    exit 1
  fi
}

rows=()
row() {
  rows+=("$(awk -v label="$1" '
    { t[NR] = $1; if ($2 > kib) kib = $2 }
    END {
      # The median time: the runs sorted, the middle one (or the mean of
      # the two in the middle).
      for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      runs = ""
      for (i = 1; i <= NR; i++) runs = runs (i > 1 ? " " : "") sprintf("%.2f", t[i])
      printf "| %-44s | %8.2f s | %s | %9.1f MiB |", label, m, runs, kib / 1024
    }' "$work/figures")")
  rm -f "$work/figures"
}

mib=$(stat -c %s "$work/pristine/$source_file" | awk '{ printf "%.1f", $1 / 1048576 }')
for ((i = 0; i < runs; i++)); do
  prepare linked
  timed markers.txt
  check "$work/run/$source_file" "$work/expected"
  check "$work/link" "$work/expected"
done
row "in place: $mib MiB file with a second link"

for ((i = 0; i < runs; i++)); do
  prepare single
  timed markers.txt
  check "$work/run/$source_file" "$work/expected"
done
row "rename: the same file with one name"

for ((i = 0; i < runs; i++)); do
  killed_run
  timed "$work/nowhere.txt"
  check "$work/run/$source_file" "$work/pristine/$source_file"
  check "$work/link" "$work/pristine/$source_file"
  if [ -n "$(find "$work/run" -maxdepth 1 -name '.texsnip-journal-*')" ]; then
    echo "the recovery left its journal" >&2
    exit 1
  fi
done
row "recovery: killed after $((kill_at - 2)) of $steps steps"

echo "$(nproc) cores; $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }'); $runs runs of each;" \
  "source of $(stat -c %s "$work/pristine/$source_file") bytes, $new_size once stripped"
echo "| case | wall, median | every run (s) | peak resident |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
