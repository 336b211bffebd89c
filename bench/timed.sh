# Sourced by the whole-run bench scripts. `timed LABEL COMMAND...` runs the
# command with its standard output dropped and its standard error kept in
# $work/LABEL.err (shown when it fails, which ends the script), prints the
# wall time and peak memory, and sets t_LABEL to the wall seconds. Needs
# $work, a scratch folder.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/$label.time" "$@" >/dev/null 2>"$work/$label.err" ||
    { cat "$work/$label.err" >&2; exit 1; }
  read -r secs kb <"$work/$label.time"
  printf '%-26s %8.2f s  peak %7.1f MB\n' "$label" "$secs" "$(echo "$kb / 1024" | bc -l)"
  eval "t_$label=$secs"
}
