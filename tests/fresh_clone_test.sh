#!/usr/bin/env bash
# The README's first two commands, run as written in a fresh clone of the repository: they
# must be all the set-up there is. `./raved3 play` plays the demo tune (into a file through
# SDL's disk driver) and `./check` builds and runs every test. It builds the whole tree from
# nothing, so it runs only when RAVED3_SLOW_TESTS=1 (ctest label "slow"); otherwise, and in
# the clone's own ./check, it reports itself skipped (status 77).
#
# Usage: fresh_clone_test.sh SOURCE_DIR
set -euo pipefail
source=$1

if [ "${RAVED3_SLOW_TESTS:-}" != 1 ]; then
  echo "fresh clone test skipped: set RAVED3_SLOW_TESTS=1 to run it (it builds everything)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/raved3-clone-XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone --quiet "$source" "$work/raved3"
cd "$work/raved3"

# The commands of the README's first code block, in order, without their comments.
mapfile -t commands < <(awk '/^```/ { if (inside) exit; inside = 1; next } inside' README.md |
                        sed 's/ *#.*$//' | sed '/^$/d')
[ "${commands[0]}" = "./raved3 play" ] || { echo "README starts with '${commands[0]}'"; exit 1; }
[ "${commands[1]}" = "./check" ] || { echo "README's second command is '${commands[1]}'"; exit 1; }

played=$work/demo.raw
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$played ${commands[0]} | tee "$work/play.log"
grep -q "^Finished$" "$work/play.log"
# 6.4 s of 44100 Hz stereo 16-bit, give or take the device's last buffer
size=$(stat -c %s "$played")
[ "$size" -gt 1000000 ] || { echo "the device received only $size bytes"; exit 1; }

# The clone's own ./check; this test skips itself in there.
env -u RAVED3_SLOW_TESTS ${commands[1]}
echo "1 passed, 0 failed"
