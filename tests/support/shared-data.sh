#!/bin/sh
# Makes a data set that several tests read, once per build tree:
#
#   tests/support/shared-data.sh DIR MAKER [ARGS...]
#
# runs MAKER DIR ARGS... unless DIR holds the mark of a finished run of the
# same maker on the same inputs. The mark is a checksum of MAKER's text, its
# arguments and the files its "# inputs:" lines name (paths from the source
# root), so that a changed maker or input makes the data anew. ctest runs it
# as the set-up fixture of the tests that read DIR; a test binary run by hand
# runs it too. Callers at once wait for the first. A maker that fails leaves
# no mark, and the next caller starts again.
set -eu
[ $# -ge 2 ] || { echo "usage: shared-data.sh DIR MAKER [ARGS...]" >&2; exit 2; }
dir=$1
maker=$2
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
inputs=$(sed -n 's/^# inputs://p' "$maker")
stamp=$( { echo "$*"; cat "$maker"; for f in $inputs; do cat "$root/$f"; done; } | sha256sum | cut -d' ' -f1)
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
if [ "$(cat "$dir/.made" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  "$maker" "$dir" "$@"
  echo "$stamp" >"$dir/.made"
fi
