#!/usr/bin/env bash
# Times what CI does on its smallest machine: a fresh clone built and tested on
# 2 cores with no compiler cache. Prints the build time, the test time, the 10
# slowest compile units (from .ninja_log) and the 10 slowest tests.
#
# usage: scripts/ci-time.sh [--ref REF] [--cores LIST] [--keep] [WORKDIR]
#   --ref REF     commit to clone (default: HEAD of this checkout)
#   --cores LIST  CPUs to pin to, as taskset takes them (default 0,1)
#   --keep        keep the clone and its build (default: removed on success)
#   WORKDIR       where the clone goes (default: a new directory under /tmp)
set -euo pipefail

ref=HEAD
cores=0,1
keep=0
workdir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --ref) ref="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "ci-time: unknown option $1" >&2; exit 2 ;;
    *) workdir="$1"; shift ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
if [ -z "$workdir" ]; then
  workdir=$(mktemp -d "${TMPDIR:-/tmp}/ci-time.XXXXXX")
elif [ -e "$workdir" ] && [ -n "$(ls -A "$workdir" 2>/dev/null)" ]; then
  echo "ci-time: $workdir exists and is not empty" >&2
  exit 2
fi
mkdir -p "$workdir"
jobs=$(echo "$cores" | tr ',' '\n' | awk -F- 'NF==2{n+=$2-$1+1;next}{n++}END{print n}')
log="$workdir/ci-time.log"
export CCACHE_DISABLE=1

now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# Runs a command on the chosen cores; its CPU seconds (user + system, with
# every process it waited for) are added to the file $cpu.
cpu=""
pinned() {
  local status=0
  /usr/bin/time -f "%U %S" -o "$cpu.one" taskset -c "$cores" "$@" || status=$?
  awk '{print $1 + $2}' "$cpu.one" >>"$cpu"
  return $status
}

echo "ci-time: commit $commit, cores $cores (-j$jobs), no compiler cache, in $workdir"
echo "ci-time: load average at start $(load)"
git clone -q --no-local "$repo" "$workdir/src"
git -C "$workdir/src" checkout -q "$commit"
cd "$workdir/src"

bash scripts/install-deps.sh >>"$log" 2>&1

t0=$(now)
cpu=$workdir/build.cpu
# The settings CI builds with (.ci/run).
read -r -a ci_args <<<"$(cat .ci/cmake-args 2>/dev/null)"
pinned cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ci_args[@]}" >>"$log" 2>&1
pinned cmake --build build -j "$jobs" >>"$log" 2>&1 || { echo "ci-time: build failed, see $log" >&2; exit 1; }
t1=$(now)
echo "ci-time: load average after the build $(load)"

# The figures are printed as soon as they are known, the build's before the
# tests run, so that a run stopped during the tests still gives them.
report() {
  python3 - "$@" <<'EOF'
import sys
import xml.etree.ElementTree as ET

def mmss(s):
    return f"{int(s // 60)} min {s % 60:04.1f} s"

def cpu(path):
    return sum(float(x) for x in open(path).read().split())

what = sys.argv[1]
if what == "build":
    t0, t1 = map(float, sys.argv[2:4])
    ninja_log, cpu_file = sys.argv[4:6]
    print(f"build (configure + compile + link): {mmss(t1 - t0)} wall, {cpu(cpu_file):.0f} CPU s")
    steps = {}
    with open(ninja_log) as f:
        for line in f:
            if line.startswith('#'):
                continue
            start, end, _, out, _ = line.rstrip('\n').split('\t')
            steps[out] = (int(end) - int(start)) / 1000.0
    units = {o: s for o, s in steps.items() if o.endswith('.o')}
    src = sum(s for o, s in units.items() if not o.startswith('tests/'))
    tst = sum(s for o, s in units.items() if o.startswith('tests/'))
    others = {o: s for o, s in steps.items() if not o.endswith('.o')}
    print(f"build steps: {len(steps)}; compile units {len(units)}: sources {src:.0f} s, tests {tst:.0f} s; "
          f"other steps (links, precompiled headers, discovery) {sum(others.values()):.0f} s")
    print("10 slowest compile units:")
    for o, s in sorted(units.items(), key=lambda x: -x[1])[:10]:
        print(f"  {s:7.1f} s  {o}")
    print("5 slowest other steps:")
    for o, s in sorted(others.items(), key=lambda x: -x[1])[:5]:
        print(f"  {s:7.1f} s  {o}")
else:
    t0, t1, t2 = map(float, sys.argv[2:5])
    junit, build_cpu, test_cpu = sys.argv[5:8]
    print(f"tests:                              {mmss(t2 - t1)} wall, {cpu(test_cpu):.0f} CPU s")
    print(f"total:                              {mmss(t2 - t0)} wall, {cpu(build_cpu) + cpu(test_cpu):.0f} CPU s")
    tests = [(float(c.get('time', 0)), c.get('name'), c.get('status'))
             for c in ET.parse(junit).getroot().iter('testcase')]
    ran = [t for t in tests if t[2] not in ('disabled', 'notrun')]
    failed = [t for t in ran if t[2] != 'run']
    print(f"tests: {len(ran)} run ({len(tests) - len(ran)} not run), summed {sum(t[0] for t in ran):.0f} s, "
          f"over 30 s: {sum(1 for t in ran if t[0] > 30)}, failed: {len(failed)}")
    print("10 slowest tests:")
    for s, name, status in sorted(ran, reverse=True)[:10]:
        print(f"  {s:7.1f} s  {name}" + ("" if status == 'run' else f"  ({status})"))
    for s, name, status in failed:
        print(f"  failed: {name}")
EOF
}
report build "$t0" "$t1" build/.ninja_log "$workdir/build.cpu"

test_status=0
cpu=$workdir/test.cpu
(cd build && pinned ctest --output-on-failure -j "$jobs" --timeout 900 --output-junit "$workdir/ctest.xml") \
  >"$workdir/ctest.log" 2>&1 || test_status=$?
t2=$(now)
echo "ci-time: load average after the tests $(load)"
report tests "$t0" "$t1" "$t2" "$workdir/ctest.xml" "$workdir/build.cpu" "$workdir/test.cpu"

if [ "$test_status" -ne 0 ]; then
  echo "ci-time: tests failed (ctest status $test_status), see $workdir/ctest.log" >&2
  exit 1
fi
if [ "$keep" -eq 0 ]; then
  rm -rf "$workdir"
else
  echo "ci-time: kept $workdir"
fi
