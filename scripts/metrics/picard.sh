#!/bin/sh
# Runs the peer's command-line tool with the stub Rscript first on PATH (its
# chart-drawing programs refuse to start without R). Its chatter on standard
# error is shown only when it fails.
#   scripts/metrics/picard.sh PROGRAM ARG=VALUE ...
here=$(cd "$(dirname "$0")" && pwd)
log=$(mktemp)
PATH="$here/rstub:$PATH" PicardCommandLine "$@" >"$log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  echo "picard.sh: PicardCommandLine $1 failed with status $status" >&2
  tail -20 "$log" >&2
fi
rm -f "$log"
exit $status
