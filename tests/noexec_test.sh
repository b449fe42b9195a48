#!/usr/bin/env bash
# The program on a hardened system: the temporary folder is a tmpfs mounted noexec (in a
# mount namespace of the test's own), so the extracted engine cannot be mapped, and still
# convert, info and play work, with no message about the engine.
# Usage: noexec_test.sh RAVED3_PROGRAM DEMO_MP3
# Skipped (77) where no mount namespace can be made.
set -euo pipefail

if [ "$1" != --inside ]; then
  flags=(--mount)
  [ "$(id -u)" = 0 ] || flags=(--map-root-user --mount)
  unshare "${flags[@]}" true 2>/dev/null || { echo "no mount namespace here"; exit 77; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The namespace, and the mount with it, ends with the inner run.
  unshare "${flags[@]}" bash "$0" --inside "$1" "$2" "$work"
  exit
fi
program=$2
demo=$3
work=$4
mkdir -p "$work/tmp"
mount -t tmpfs -o noexec,nosuid,nodev,mode=0700 tmpfs "$work/tmp"
export TMPDIR=$work/tmp SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/played.raw
grep -q " $work/tmp .*noexec" /proc/mounts || { echo "FAIL: the folder is not noexec"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }

"$program" convert "$demo" "$work/demo.wav" >"$work/convert.out" 2>&1 ||
  fail "convert: $(cat "$work/convert.out")"
grep -q "^Converted " "$work/convert.out" || fail "convert said: $(cat "$work/convert.out")"
[ -e "$TMPDIR/DAVEvevuded/vadir3120.zrq" ] || fail "the engine was not extracted"
"$program" decode -q -o "wav:$work/reference.wav" "$demo" >/dev/null 2>&1
cmp -s "$work/demo.wav" "$work/reference.wav" || fail "the WAV differs from the player's"

"$program" info "$demo" >"$work/info.out" 2>&1 || fail "info: $(cat "$work/info.out")"
grep -q "^Layer  *III" "$work/info.out" || fail "info said: $(cat "$work/info.out")"
grep -q "^Sample rate  *44100 Hz" "$work/info.out" || fail "info said: $(cat "$work/info.out")"

"$program" play "$demo" >"$work/play.out" 2>&1 || fail "play: $(cat "$work/play.out")"
[ "$(stat -c %s "$work/played.raw")" -gt 1000000 ] || fail "play: too little was played"

for out in convert info play; do
  if grep -q "error loading the dll" "$work/$out.out"; then fail "$out: $(cat "$work/$out.out")"; fi
done
echo "ok: convert, info and play with a noexec temporary folder"
