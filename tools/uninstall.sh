#!/usr/bin/env bash
# Takes away what the last `cmake --install` of a build tree put down, as
# its install_record.txt tells: each file, then each directory the install
# had to create, deepest first, if it is empty. A directory that was there
# before the install, or that holds something else now, stays.
#
#   bash tools/uninstall.sh BUILD_DIR
#
# The record goes last, so that a run stopped by a file it could not
# remove (as an ordinary user, say) can be run again as root.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: bash tools/uninstall.sh BUILD_DIR" >&2
  exit 2
fi
record=$1/install_record.txt
if [ ! -f "$record" ]; then
  echo "texsnip: $record is missing: nothing was installed from $1, or it was uninstalled already" >&2
  exit 1
fi

while IFS= read -r line; do
  case $line in
    "file "*)
      path=${line#file }
      if [ -e "$path" ] || [ -L "$path" ]; then
        rm -f -- "$path"
        echo "removed $path"
      fi
      ;;
  esac
done <"$record"

# A directory's path is longer than any of its parents', so the longest
# paths go first.
sed -n 's/^directory //p' "$record" | awk '{ print length($0) "\t" $0 }' |
  sort -k1,1nr | cut -f2- | while IFS= read -r directory; do
  [ -d "$directory" ] || continue
  if rmdir -- "$directory" 2>/dev/null; then
    echo "removed $directory/"
  elif [ -z "$(ls -A -- "$directory")" ]; then
    echo "texsnip: cannot remove the empty directory $directory" >&2
    exit 1
  fi
done

rm -f -- "$record"
