#!/usr/bin/env bash
# Runs the README's workflows exactly as they are written, so that they
# cannot go stale:
#
#   tests/readme-workflows.sh DRIVER [README [NAME]]
#
# A workflow is the indented command block that follows a line
# "<!-- workflow: NAME -->" in the README (blank lines inside it included).
# Each one runs under bash -euo pipefail as a reader runs it: from the root
# of the checkout (a folder of links to the checkout's files and folders,
# so that a file a block leaves there is seen), with "driver" on PATH being
# DRIVER and TMPDIR a folder of the workflow's own, where the block's
# `cd "$(mktemp -d)"` takes it. A command that fails fails the workflow, and
# so does a block that leaves anything in the checkout: a new file at its
# root, a tracked file changed or removed, or a file that was not there
# before the block ran (the build folders aside). Files of the user's that
# were there before are not the block's: a log the tests write into the
# checkout grows while they run. Every workflow runs even when one fails; the
# status is 1 when any failed, and 1 too when the README holds none.
#
# The folders the blocks run in hold a blank in their names (the checkout's
# root, the block's TMPDIR and the folder of "driver" on PATH): a reader's
# checkout may lie in "my proj/main", and a block that leaves a path unquoted
# (in its commands, or in a file it writes for another program) fails here.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 DRIVER [README [NAME]]" >&2
  exit 2
fi
driver=$(readlink -f "$1")
repo=$(cd "$(dirname "$0")/.." && pwd)
readme=${2:-$repo/README.md}
only=${3:-}
[ -x "$driver" ] || { echo "not an executable: $driver" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/readme workflows.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$driver" "$work/bin/driver"

# Splits the README into one script per workflow: the indented lines after
# the marker, with the four leading blanks removed.
mkdir "$work/scripts"
awk -v dir="$work/scripts" '
  /^<!-- workflow: [A-Za-z0-9_-]+ -->$/ { name = $3; file = dir "/" name ".sh"; inblock = 0; taking = 1; next }
  taking && /^    / { inblock = 1; print substr($0, 5) > file; next }
  taking && /^$/ { if (inblock) print "" > file; next }
  taking { taking = 0; if (file) close(file) }
' "$readme"

# What the check of the checkout leaves out: git's folder, the build folders
# (the one holding DRIVER among them) and the demo's outputs, which other
# tests and the build write while the workflows run.
driver_dir=$(dirname "$driver")
skipped() {  # path (an entry of the checkout's root)
  case "${1##*/}" in .git | build* | demo-out) return 0 ;; esac
  case "$driver_dir/" in "$1"/*) return 0 ;; esac
  return 1
}

# The entries of the checkout's root, the left-out folders aside, in
# "${entries[@]}".
root_entries() {
  local entry
  entries=()
  for entry in "$repo"/* "$repo"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    skipped "$entry" || entries+=("$entry")
  done
}

# Every path of the checkout (the left-out folders aside), one a line,
# sorted.
checkout_paths() {
  root_entries
  [ "${#entries[@]}" -eq 0 ] || find "${entries[@]}" -print | LC_ALL=C sort
}

# The tracked files, as checkout_paths writes them: git's list where the
# checkout is a git work tree, else every path there before the first block
# (which then counts a log that grows there as a change).
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$repo" ls-files -z | while IFS= read -r -d '' file; do printf '%s/%s\n' "$repo" "$file"; done |
    LC_ALL=C sort >"$work/tracked.paths"
else
  checkout_paths >"$work/tracked.paths"
fi

# Each tracked file that is there, with its size, modification time (to
# the nanosecond) and inode, one a line, sorted. A write shows in them even
# where it falls in the same clock tick as the block's start, which a
# comparison of times with a stamp made then would miss.
tracked_state() {
  tr '\n' '\0' <"$work/tracked.paths" | xargs -0 -r stat --printf '%n\t%s\t%.9Y\t%i\n' 2>/dev/null |
    LC_ALL=C sort
}

# What a block changed in the checkout, given the paths there before it
# and the tracked files' state then (two files): paths that were not there
# before, and tracked files changed or gone. A file of the user's that was
# there before is not the block's, whatever happens to it.
changed_since() {  # before state
  local now
  now=$(checkout_paths)
  {
    LC_ALL=C comm -13 "$1" <(echo "$now")
    LC_ALL=C comm -13 "$2" <(tracked_state) | cut -f1
    LC_ALL=C comm -23 "$work/tracked.paths" <(echo "$now")
  } | LC_ALL=C sort -u
}

failed=0
count=0
for script in "$work"/scripts/*.sh; do
  [ -e "$script" ] || break
  name=${script##*/}
  name=${name%.sh}
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  count=$((count + 1))
  root=$work/$name/checkout
  mkdir -p "$root" "$work/$name/tmp"
  root_entries
  [ "${#entries[@]}" -eq 0 ] || ln -s "${entries[@]}" "$root/"
  links=$(LC_ALL=C ls -A "$root")
  checkout_paths >"$work/$name/before"
  tracked_state >"$work/$name/state"
  start=$(date +%s)
  (cd "$root" && PATH="$work/bin:$PATH" TMPDIR="$work/$name/tmp" bash -euo pipefail "$script") >"$work/$name.log" 2>&1
  status=$?
  left=$(LC_ALL=C comm -13 <(echo "$links") <(LC_ALL=C ls -A "$root"))
  changed=$(changed_since "$work/$name/before" "$work/$name/state")
  if [ "$status" -eq 0 ] && [ -z "$left" ] && [ -z "$changed" ]; then
    echo "ok     $name ($(($(date +%s) - start)) s)"
  else
    echo "FAILED $name; its commands:"
    sed 's/^/    /' "$script"
    echo "  and its output (last 40 lines):"
    tail -n 40 "$work/$name.log" | sed 's/^/    /'
    [ "$status" -eq 0 ] || echo "  it ended with status $status"
    [ -z "$left" ] || echo "  it left in the checkout's root: $(echo "$left" | paste -sd ' ' -)"
    [ -z "$changed" ] || echo "  the checkout changed while it ran: $(echo "$changed" | paste -sd ' ' -)"
    failed=1
  fi
  rm -rf "${work:?}/$name"
done
if [ "$count" -eq 0 ]; then
  echo "no workflow in $readme" >&2
  exit 1
fi
exit $failed
