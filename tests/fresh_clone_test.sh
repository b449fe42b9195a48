#!/usr/bin/env bash
# The README's first two commands, run as written in a fresh clone of the repository: they
# must be all the set-up there is. `./raved3 play` plays the demo tune (into a file through
# SDL's disk driver) and `./check` builds and runs every test. As root with debootstrap, or
# with RAVED3_FRESH_ROOT naming a root made by `scripts/fresh-root make`, both run in a
# minimal Debian that has nothing but git, as on a new machine or in CI, so a package missing
# from scripts/install-deps shows; otherwise they run on this machine as it is, and the test
# says so. It builds the whole tree from nothing, so it runs only when RAVED3_SLOW_TESTS=1
# (ctest label "slow"); otherwise, and in the clone's own ./check, it reports itself skipped
# (status 77).
#
# Usage: fresh_clone_test.sh SOURCE_DIR
# The minimal root is made once, in $TMPDIR/raved3-fresh-bookworm (or RAVED3_FRESH_CACHE), and
# kept; each run works in a copy of it and deletes the copy.
set -euo pipefail
source=$(cd "$1" && pwd)
fresh_root=$(cd "$(dirname "$0")/.." && pwd)/scripts/fresh-root

if [ "${RAVED3_SLOW_TESTS:-}" != 1 ]; then
  echo "fresh clone test skipped: set RAVED3_SLOW_TESTS=1 to run it (it builds everything)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/raved3-clone-XXXXXX")
root=""
inside=""
# A run in the root ends with its namespaces, which takes its mounts and processes with it;
# then the copy of the root goes.
cleanup() {
  if [ -n "$inside" ]; then
    kill -KILL "$inside" 2>/dev/null || true
    wait "$inside" 2>/dev/null || true
  fi
  if [ -n "$root" ]; then "$fresh_root" remove "$root" || true; fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

template=""
if [ -n "${RAVED3_FRESH_ROOT:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "RAVED3_FRESH_ROOT is set, but entering a root needs root"; exit 1; }
  template=$RAVED3_FRESH_ROOT
elif [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null; then
  template=${RAVED3_FRESH_CACHE:-${TMPDIR:-/tmp}/raved3-fresh-bookworm}
  "$fresh_root" cache "$template"
else
  echo "fresh clone test: no minimal root (that needs root and debootstrap, or RAVED3_FRESH_ROOT);"
  echo "running in a clone on this machine as it is, where a package missing from"
  echo "scripts/install-deps may already be installed"
fi

if [ -n "$template" ]; then
  echo "fresh clone test: in a copy of the minimal root $template"
  root=$work/root
  cp -a --reflink=auto "$template" "$root"
  # The repository as the remote that the clone in the root is made from.
  git clone --quiet --bare "$source" "$root/srv/raved3.git"
  # run COMMAND: in the clone, inside the root (where RAVED3_SLOW_TESTS is not set); in the
  # background, so that a signal ends it at once through cleanup.
  run() {
    "$fresh_root" run "$root" "cd raved3 && $1" &
    inside=$!
    local status=0
    wait "$inside" || status=$?
    inside=""
    return $status
  }
  "$fresh_root" run "$root" "git clone --quiet /srv/raved3.git raved3"
  clone=$root/root/raved3
  played=$root/root/demo.raw
  played_there=/root/demo.raw
else
  git clone --quiet "$source" "$work/raved3"
  clone=$work/raved3
  played=$work/demo.raw
  run() { (cd "$clone" && env -u RAVED3_SLOW_TESTS bash -c "$1"); }
  played_there=$played
fi

# The commands of the README's first code block, in order, without their comments.
mapfile -t commands < <(awk '/^```/ { if (inside) exit; inside = 1; next } inside' \
                          "$clone/README.md" | sed 's/ *#.*$//' | sed '/^$/d')
[ "${commands[0]}" = "./raved3 play" ] || { echo "README starts with '${commands[0]}'"; exit 1; }
[ "${commands[1]}" = "./check" ] || { echo "README's second command is '${commands[1]}'"; exit 1; }

start=$SECONDS
status=0
run "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$played_there ${commands[0]}" >"$work/play.log" 2>&1 ||
  status=$?
cat "$work/play.log"
[ "$status" -eq 0 ] || { echo "'${commands[0]}' failed (status $status)"; exit 1; }
grep -q "^Finished$" "$work/play.log"
# 6.4 s of 44100 Hz stereo 16-bit, give or take the device's last buffer
size=$(stat -c %s "$played")
[ "$size" -gt 1000000 ] || { echo "the device received only $size bytes"; exit 1; }

# The clone's own ./check; this test skips itself in there.
run "${commands[1]}"
echo "fresh clone test: the README's commands took $((SECONDS - start)) s"
echo "1 passed, 0 failed"
