# shellcheck shell=bash
# Sourced by the bench scripts that time a build of the driver, alone or
# against another, from the repository's top folder: driver is the first
# argument (default build/driver), shifted off; other is OTHER (empty when
# it is not set). Both are made absolute; a driver that is missing ends the
# script.
driver=$(realpath "${1:-build/driver}")
shift || true
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
other=${OTHER:+$(realpath "$OTHER")}
