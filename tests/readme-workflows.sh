#!/usr/bin/env bash
# Runs the README's workflows exactly as they are written, so that they
# cannot go stale:
#
#   tests/readme-workflows.sh DRIVER [README [NAME]]
#
# A workflow is the indented command block that follows a line
# "<!-- workflow: NAME -->" in the README (blank lines inside it included).
# Each one runs under bash -euo pipefail in a folder of its own where "data",
# "scripts" and "tests" are the repository's folders of those names (as in
# the repository's root, where a reader runs them) and "driver" is DRIVER; a
# command that fails fails the workflow. Every workflow runs even when one fails; the
# status is 1 when any failed, and 1 too when the README holds none.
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

work=$(mktemp -d "${TMPDIR:-/tmp}/readme-workflows.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$driver" "$work/bin/driver"

# Splits the README into one script per workflow: the indented lines after
# the marker, with the four leading blanks removed.
awk -v dir="$work" '
  /^<!-- workflow: [A-Za-z0-9_-]+ -->$/ { name = $3; file = dir "/" name ".sh"; inblock = 0; taking = 1; next }
  taking && /^    / { inblock = 1; print substr($0, 5) > file; next }
  taking && /^$/ { if (inblock) print "" > file; next }
  taking { taking = 0; if (file) close(file) }
' "$readme"

failed=0
count=0
for script in "$work"/*.sh; do
  [ -e "$script" ] || break
  name=$(basename "$script" .sh)
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  count=$((count + 1))
  mkdir "$work/$name"
  for folder in data scripts tests; do ln -s "$repo/$folder" "$work/$name/$folder"; done
  start=$(date +%s)
  if (cd "$work/$name" && PATH="$work/bin:$PATH" bash -euo pipefail "$script") >"$work/$name.log" 2>&1; then
    echo "ok     $name ($(($(date +%s) - start)) s)"
  else
    echo "FAILED $name; its commands:"
    sed 's/^/    /' "$script"
    echo "  and its output (last 40 lines):"
    tail -n 40 "$work/$name.log" | sed 's/^/    /'
    failed=1
  fi
done
if [ "$count" -eq 0 ]; then
  echo "no workflow in $readme" >&2
  exit 1
fi
exit $failed
