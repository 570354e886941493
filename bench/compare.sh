#!/usr/bin/env bash
# Times texsnip against the usual ways of doing its job, side by side in one
# run, on corpora made with a fixed seed on the disk under the working tree.
# Before every timed run the corpus is restored and flushed to the disk, so
# that only the command is timed.
#
#   bash bench/compare.sh            corpora A to D, A2, S, M and L, 10
#                                    runs each, then the in-process kernel K
#   RUNS=3 CORPORA="A D" bash bench/compare.sh
#   SLOW=1 bash bench/compare.sh     also sed with all 1,000 ranges on D, once
#
# Needs hyperfine, gawk, perl, GNU time and python3; as root on Debian it
# installs the missing ones, and otherwise names them and stops.
#
#   A  200 files of 100 KB, one pair
#   B  one file of 256 MiB
#   C  one line of 50 MiB among a few short ones
#   D  corpus A with a marker file of 1,000 pairs, of which one occurs
#   A2 the second run: corpus A as a first run of texsnip left it, which
#      texsnip must leave alone (checked: no inode or time changes)
#   S  5,000 files of 10 KB
#   M  corpus A in memory, on a tmpfs under /dev/shm, where no disk hides
#      the command's own cost
#   L  200 files of 100 KB of LaTeX shaped after real sources, one pair:
#      \begin{solution} and \end{solution}
#   K  not a corpus on disk: the in-process kernel against memcpy of the
#      same bytes, on one core (build/texsnip_strip_perftest); each
#      benchmark on the LaTeX corpus against memcpy of that corpus
#
# The floor copies the same files into a new directory, flushes it, moves
# them back and flushes again: the same bytes moved with the same
# durability, and no work done on them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
# Every tool is checked before anything is built or timed, so that a missing
# one cannot stop the comparison half way.
need_packages "the comparison" "${build_packages[@]}" \
  libgtest-dev:/usr/include/gtest/gtest.h libgmock-dev:/usr/include/gmock/gmock.h \
  libbenchmark-dev:/usr/include/benchmark/benchmark.h hyperfine:hyperfine gawk:gawk perl:perl time:/usr/bin/time python3:python3
cmake --preset default >/dev/null
cmake --build --preset default --target texsnip texsnip_make_corpus texsnip_strip_perftest \
  >/dev/null
build=$root/build
texsnip=$build/texsnip
work=$build/bench-compare
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-10}

make_corpus() {
  local name=$1
  shift
  mkdir -p "$work/pristine-$name"
  "$build/texsnip_make_corpus" "$work/pristine-$name" "$@"
}

sed_job="sed -i -e '/%<\\*private>/,/%<\\/private>/d' -e 's/\$/\\r/' *.tex"
perl_job="perl -i -ne 'next if /%<\\*private>/../%<\\/private>/; s/\\n/\\r\\n/; print' *.tex"
awk_job="gawk -i inplace '/%<\\*private>/,/%<\\/private>/ { next } { printf \"%s\\r\\n\", \$0 }' *.tex"
floor_job="mkdir ../floor && cp *.tex ../floor/ && sync -f ../floor && mv ../floor/*.tex . && sync -f . && rmdir ../floor"

compare() {
  local name=$1
  local run=$work/run
  local prepare="rm -rf '$run' '$work/floor' && cp -r '$work/pristine-$name' '$run' && sync -f '$run'"
  echo "== corpus $name"
  hyperfine --style basic --runs "$runs" --warmup 1 --prepare "$prepare" \
    --export-json "$work/$name.json" \
    -n texsnip "cd '$run' && '$texsnip' markers.txt" \
    -n sed "cd '$run' && $sed_job" \
    -n perl "cd '$run' && $perl_job" \
    -n awk "cd '$run' && $awk_job" \
    -n floor "cd '$run' && $floor_job" | grep -E '^Benchmark|Time \(mean'
  eval "$prepare"
  local peak
  peak=$(cd "$run" && /usr/bin/time -f %M "$texsnip" markers.txt 2>&1 >/dev/null)
  python3 - "$work/$name.json" "$peak" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
for stat in ("mean", "median"):
    results = {r["command"]: r[stat] for r in runs}
    floor = results["floor"]
    print(f"   {stat} ratios to the floor: " +
          ", ".join(f"{k} {v / floor:.2f}" for k, v in results.items()))
print(f"   texsnip peak resident memory: {int(sys.argv[2]) / 1024:.1f} MiB")
PY
}

# The second run must not touch a file: same inode, same modification and
# change times, same directory listing.
check_untouched() {
  local run=$work/run
  rm -rf "$run" && cp -r "$work/pristine-$1" "$run"
  local before after
  before=$(cd "$run" && ls -A && stat -c '%n %i %y %z' . ./*)
  (cd "$run" && "$texsnip" markers.txt)
  after=$(cd "$run" && ls -A && stat -c '%n %i %y %z' . ./*)
  if [ "$before" = "$after" ]; then
    echo "   second run: no file's inode or times changed"
  else
    echo "   second run: FILES CHANGED"
    diff <(echo "$before") <(echo "$after") | head
  fi
}

# The kernel and memcpy side by side in one run on the last core, which the
# ratio is taken from: memcpy is what moves with the machine's load.
kernel() {
  local core=$(($(nproc) - 1))
  echo "== kernel K, on core $core"
  taskset -c "$core" "$build/texsnip_strip_perftest" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/K.json"
  python3 - "$work/K.json" <<'PY'
import json, sys
rates = {b["run_name"]: b["bytes_per_second"] / 2**30
         for b in json.load(open(sys.argv[1]))["benchmarks"] if b["aggregate_name"] == "median"}
# Each benchmark's ratio is to the memcpy of its own corpus.
for name, rate in rates.items():
    own = "BM_MemcpyLatex" if "Latex" in name else "BM_Memcpy"
    print(f"   {name}: {rate:.2f} GiB/s ({rate / rates[own]:.2f} of {own})")
PY
}

for corpus in ${CORPORA:-A B C D A2 S M L K}; do
  case $corpus in
    K)
      kernel
      continue
      ;;
    A) make_corpus A 200 102400 ;;
    B) make_corpus B 1 268435456 ;;
    C) make_corpus C 1 4000 --long-line 52428800 ;;
    D) make_corpus D 200 102400 --pairs 1000 ;;
    A2)
      make_corpus A2 200 102400
      (cd "$work/pristine-A2" && "$texsnip" markers.txt)
      ;;
    S) make_corpus S 5000 10240 ;;
    L)
      # The other tools cut the environment instead of the guards.
      (
        sed_job="sed -i -e '/\\\\begin{solution}/,/\\\\end{solution}/d' -e 's/\$/\\r/' *.tex"
        perl_job="perl -i -ne 'next if /\\\\begin\\{solution\\}/../\\\\end\\{solution\\}/; s/\\n/\\r\\n/; print' *.tex"
        awk_job="gawk -i inplace '/\\\\begin\\{solution\\}/,/\\\\end\\{solution\\}/ { next } { printf \"%s\\r\\n\", \$0 }' *.tex"
        make_corpus L 200 102400 --latex
        compare L
      )
      continue
      ;;
    M)
      # Everything of this corpus, the copies and the floor included, lives
      # on a tmpfs, where a flush has nothing to do: the floor is the plain
      # copy and move.
      (
        work=$(mktemp -d /dev/shm/texsnip-bench-XXXXXX)
        floor_job="mkdir ../floor && cp *.tex ../floor/ && mv ../floor/*.tex . && rmdir ../floor"
        trap 'rm -rf "$work"' EXIT
        make_corpus M 200 102400
        compare M
      )
      continue
      ;;
  esac
  compare "$corpus"
  if [ "$corpus" = A2 ]; then check_untouched A2; fi
done

if [ -n "${SLOW:-}" ] && [ -d "$work/pristine-D" ]; then
  # The same job as texsnip's on D: one range command per pair.
  sed -e 's/[*/]/\\&/g' "$work/pristine-D/markers.txt" |
    paste - - | awk -F'\t' '{ printf "/%s/,/%s/d\n", $1, $2 } END { print "s/$/\\r/" }' \
    >"$work/ranges.sed"
  echo "== corpus D, sed with one range command per pair"
  hyperfine --style basic --runs 1 \
    --prepare "rm -rf '$work/run' && cp -r '$work/pristine-D' '$work/run' && sync -f '$work/run'" \
    -n sed-all-pairs "cd '$work/run' && sed -i -f '$work/ranges.sed' *.tex" | grep -E 'Time'
fi

if [ -f "$work/A.json" ] && [ -f "$work/D.json" ]; then
  python3 - "$work/A.json" "$work/D.json" <<'PY'
import json, sys
for stat in ("mean", "median"):
    value = lambda path: {r["command"]: r[stat] for r in json.load(open(path))["results"]}["texsnip"]
    print(f"== texsnip on D / texsnip on A, {stat}: {value(sys.argv[2]) / value(sys.argv[1]):.2f}")
PY
fi
