#!/usr/bin/env bash
# What looking first costs, and what one walk through a tree of directories
# saves, side by side in one run on the disk under the working tree. Before
# every timed run the corpus is restored and flushed to the disk, so that
# only the command is timed. Figures, not pass marks.
#
#   bash bench/look.sh               10 runs of each case
#   RUNS=5 bash bench/look.sh
#
# Needs hyperfine and python3; as root on Debian it installs the missing
# ones, and otherwise names them and stops. The cases:
#
#   real       texsnip markers.txt on corpus A (200 files of 100 KB, one pair)
#   dry run    texsnip --dry-run markers.txt on the same corpus
#   check      texsnip --check markers.txt on it, which must end with status 3
#   rules      texsnip --nested --whole-line markers.txt on corpus A
#   line start texsnip --line-start markers.txt on corpus A, and with
#              --nested as well
#   real, rules, line start in memory   the same on corpus A under /dev/shm,
#              where no disk hides the cost of the rules
#   walk       texsnip -r markers.txt at the top of the course tree below
#   loop       a shell loop that runs texsnip in each directory of that tree,
#              in the order the walk takes, with the same marker file
#
# The course tree has the shape of a course in four parts of eight chapters,
# each chapter of nine lessons: 1 + 4 + 32 + 288 = 325 directories, the top
# one counted. Each lesson holds lesson.tex (8 KB), exercises.tex (4 KB)
# and solutions.tex (2 KB, one private block from its first line to its
# last); each chapter intro.tex (4 KB), each part part.tex (1 KB) and the
# top main.tex (2 KB): 901 sources, 4.3 MB. The sizes follow a book of
# this kind split into a file per section, whose sources have a median of
# 3.4 KB, a mean of 4.1 KB and nine in ten under 8.4 KB. Beside the
# solutions, the text holds the corpus's own private blocks (5 % of its
# lines). The walk and the loop must leave byte-identical trees, which is
# checked before anything is timed.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
# Every tool is checked before anything is built or timed.
need_packages "the look benchmark" "${build_packages[@]}" \
  libgtest-dev:/usr/include/gtest/gtest.h libgmock-dev:/usr/include/gmock/gmock.h \
  hyperfine:hyperfine python3:python3
cmake --preset default >/dev/null
cmake --build --preset default --target texsnip texsnip_make_corpus >/dev/null
build=$root/build
texsnip=$build/texsnip
work=$build/bench-look
rm -rf "$work"
mkdir -p "$work"
shm=/dev/shm/texsnip-bench-look-$$
trap 'rm -rf "$work" "$shm"' EXIT
runs=${RUNS:-10}
run=$work/run

mkdir -p "$work/pristine-A"
"$build/texsnip_make_corpus" "$work/pristine-A" 200 102400

# Sources of one size, from one stream of the corpus, so that no two of
# them are alike: pool NAME COUNT BYTES leaves $work/pool-NAME/f00000.tex...
pool() {
  mkdir -p "$work/pool-$1"
  "$build/texsnip_make_corpus" "$work/pool-$1" "$2" "$3"
}
pool lesson 288 8192
pool exercises 288 4096
pool solutions 288 2048
pool intro 32 4096
pool part 4 1024
pool main 1 2048

# Moves the next source of a pool to a place in the tree.
declare -A taken
place() {
  local n=${taken[$1]:-0}
  taken[$1]=$((n + 1))
  mv "$work/pool-$1/$(printf 'f%05d.tex' "$n")" "$2"
}

tree=$work/pristine-course
mkdir -p "$tree"
cp "$work/pool-main/markers.txt" "$tree/markers.txt"
# The directories in the walk's order: a directory, then its subdirectories
# in byte order of their names, each before its own.
: >"$work/dirs.txt"
echo . >>"$work/dirs.txt"
place main "$tree/main.tex"
for p in 1 2 3 4; do
  part=part-$p
  mkdir "$tree/$part"
  echo "$part" >>"$work/dirs.txt"
  place part "$tree/$part/part.tex"
  for c in 01 02 03 04 05 06 07 08; do
    chapter=$part/chapter-$c
    mkdir "$tree/$chapter"
    echo "$chapter" >>"$work/dirs.txt"
    place intro "$tree/$chapter/intro.tex"
    for l in 1 2 3 4 5 6 7 8 9; do
      lesson=$chapter/lesson-$l
      mkdir "$tree/$lesson"
      echo "$lesson" >>"$work/dirs.txt"
      place lesson "$tree/$lesson/lesson.tex"
      place exercises "$tree/$lesson/exercises.tex"
      # A solutions file is private as a whole: its own blocks go, and one
      # block holds it from its first line to its last.
      {
        echo '%<*private>'
        sed '/^%<[*/]private>$/d' "$work/pool-solutions/$(printf 'f%05d.tex' "${taken[solutions]:-0}")"
        echo '%</private>'
      } >"$tree/$lesson/solutions.tex"
      taken[solutions]=$((${taken[solutions]:-0} + 1))
    done
  done
done
rm -rf "$work"/pool-*
dirs=$(wc -l <"$work/dirs.txt")
sources=$(find "$tree" -name '*.tex' | wc -l)
bytes=$(find "$tree" -name '*.tex' -printf '%s\n' | awk '{ s += $1 } END { print s }')
# The loop goes by absolute names, as a user's loop from the top would.
sed "s|^|$run/|" "$work/dirs.txt" >"$work/loop-dirs.txt"

walk_job="cd '$run' && '$texsnip' -r markers.txt"
loop_job="while IFS= read -r d; do cd \"\$d\" && '$texsnip' '$run/markers.txt' || exit 1; done <'$work/loop-dirs.txt'"

# What hyperfine runs before each timed run, and the checks below too.
restore_job() {
  echo "rm -rf '$run' && cp -r '$work/pristine-$1' '$run' && sync -f '$run'"
}
restore() {
  sh -c "$(restore_job "$1")"
}

# The walk and the loop must do the same work: the trees they leave are
# compared byte for byte, and neither may leave a private block, a
# temporary or a journal behind.
restore course
sh -c "$walk_job"
mv "$run" "$work/after-walk"
restore course
sh -c "$loop_job"
mv "$run" "$work/after-loop"
if ! diff -r "$work/after-walk" "$work/after-loop" >"$work/tree.diff"; then
  echo "the walk and the loop left different trees:" >&2
  head -20 "$work/tree.diff" >&2
  exit 1
fi
if diff -rq "$work/pristine-course" "$work/after-walk" >/dev/null ||
  grep -rlq --include='*.tex' '%<\*private>' "$work/after-walk" ||
  [ "$(find "$work/after-walk" -name '*.tex' | wc -l)" != "$sources" ] ||
  [ "$(find "$work/after-walk" -type f | wc -l)" != $((sources + 1)) ]; then
  echo "the walk left the course tree unchanged, a private block, or files of its own" >&2
  exit 1
fi
rm -rf "$work/after-walk" "$work/after-loop"
echo "== walk and loop: byte-identical trees over $dirs directories, $sources sources"

# Looking must leave corpus A as it was, and the check must find its blocks.
restore A
(cd "$run" && "$texsnip" --dry-run markers.txt >"$work/listing.txt")
status=0
(cd "$run" && "$texsnip" --check markers.txt >/dev/null) || status=$?
if [ "$status" != 3 ] || ! diff -r "$work/pristine-A" "$run" >/dev/null ||
  [ "$(wc -l <"$work/listing.txt")" != 200 ]; then
  echo "the dry run or the check changed corpus A, or the check ended with $status" >&2
  exit 1
fi
echo "== dry run and check: corpus A untouched, 200 files listed, check status 3"

# On corpus A the nested and whole-line rules must remove what the plain
# ones do: its blocks stand on lines of their own and never nest.
restore A
(cd "$run" && "$texsnip" markers.txt)
cp -r "$run" "$work/after-plain"
restore A
(cd "$run" && "$texsnip" --nested --whole-line markers.txt)
if ! diff -r "$work/after-plain" "$run" >/dev/null; then
  echo "the nested and whole-line rules cut corpus A otherwise than the plain ones" >&2
  exit 1
fi
for rules in --line-start "--nested --line-start"; do
  restore A
  # shellcheck disable=SC2086 # the rules are two words
  (cd "$run" && "$texsnip" $rules markers.txt)
  if ! diff -r "$work/after-plain" "$run" >/dev/null; then
    echo "texsnip $rules cuts corpus A otherwise than the plain rules" >&2
    exit 1
  fi
done
rm -rf "$work/after-plain"
echo "== nested, whole-line and line-start rules: corpus A cut as by the plain ones"

mkdir -p "$shm"
cp -r "$work/pristine-A" "$shm/pristine-A"
shm_restore="rm -rf '$shm/run' && cp -r '$shm/pristine-A' '$shm/run'"

echo "== corpus A"
hyperfine --style basic --runs "$runs" --warmup 1 --prepare "$(restore_job A)" \
  --export-json "$work/A.json" \
  -n real "cd '$run' && '$texsnip' markers.txt" \
  -n rules "cd '$run' && '$texsnip' --nested --whole-line markers.txt" \
  -n line-start "cd '$run' && '$texsnip' --line-start markers.txt" \
  -n nested-line-start "cd '$run' && '$texsnip' --nested --line-start markers.txt" \
  -n dry-run "cd '$run' && '$texsnip' --dry-run markers.txt" \
  -n check "cd '$run' && { '$texsnip' --check markers.txt; [ \$? = 3 ]; }" |
  grep -E '^Benchmark|Time \(mean'
echo "== corpus A in memory"
hyperfine --style basic --runs "$runs" --warmup 1 --prepare "$shm_restore" \
  --export-json "$work/M.json" \
  -n real-memory "cd '$shm/run' && '$texsnip' markers.txt" \
  -n rules-memory "cd '$shm/run' && '$texsnip' --nested --whole-line markers.txt" \
  -n line-start-memory "cd '$shm/run' && '$texsnip' --line-start markers.txt" |
  grep -E '^Benchmark|Time \(mean'
echo "== course tree"
hyperfine --style basic --runs "$runs" --warmup 1 --prepare "$(restore_job course)" \
  --export-json "$work/course.json" \
  -n walk "$walk_job" \
  -n loop "$loop_job" | grep -E '^Benchmark|Time \(mean'

echo "$(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo);" \
  "$(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }'); $runs runs of each;" \
  "course tree of $dirs directories, $sources sources, $bytes bytes"
python3 - "$work/A.json" "$work/M.json" "$work/course.json" <<'PY'
import json, sys
label = {
    "real": "real run, corpus A",
    "dry-run": "--dry-run, corpus A",
    "check": "--check, corpus A",
    "rules": "--nested --whole-line, corpus A",
    "line-start": "--line-start, corpus A",
    "nested-line-start": "--nested --line-start, corpus A",
    "line-start-memory": "--line-start, corpus A in memory",
    "real-memory": "real run, corpus A in memory",
    "rules-memory": "--nested --whole-line, corpus A in memory",
    "walk": "-r over the course tree",
    "loop": "a run in each directory, one after the other",
}
def seconds(mean, sd):
    if mean >= 1:
        return f"{mean:.3f} s ± {sd:.3f} s"
    return f"{mean * 1000:.1f} ms ± {sd * 1000:.1f} ms"
print("| case | mean ± sd | ratio |")
print("|---|---|---|")
for path, base, to in ((sys.argv[1], "real", "the real run"),
                       (sys.argv[2], "real-memory", "the real run in memory"),
                       (sys.argv[3], "loop", "the loop")):
    results = {r["command"]: r for r in json.load(open(path))["results"]}
    for name, r in results.items():
        ratio = r["mean"] / results[base]["mean"]
        print(f"| {label[name]} | {seconds(r['mean'], r['stddev'])} | {ratio:.2f} of {to} |")
PY
