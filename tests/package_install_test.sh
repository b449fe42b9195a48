#!/usr/bin/env bash
# raved3's Debian packages on a new machine: scripts/build-packages builds them from the
# tree, and in a copy of a minimal Debian (scripts/fresh-root) `apt-get install ./*.deb`
# installs them with what they depend on. There the installed `raved3 convert`s its demo
# tune into a WAV file that is read back; `man raved3` shows the page without a warning;
# the example host of libraved3-dev builds with pkg-config and with CMake and converts; the
# system's python3 imports raved3 from python3-raved3 and converts; and purging the
# packages leaves none of their files behind. It prints the time of each step.
#
# It needs root and the network (Debian's mirror), and installs what it needs itself
# (scripts/install-deps --packaging: debhelper, lintian, debootstrap, ...); RAVED3_FRESH_ROOT
# may name a root made by `scripts/fresh-root make` to use instead of its own. It builds
# the packages, so it runs only when RAVED3_SLOW_TESTS=1 (ctest label "slow"); otherwise it
# reports itself skipped (status 77). RAVED3_PACKAGES=DIR takes the .deb files built in DIR
# instead.
#
# Usage: package_install_test.sh SOURCE_DIR
# The minimal root is made once, in $TMPDIR/raved3-fresh-bookworm (or RAVED3_FRESH_CACHE),
# and kept; each run works in a copy of it and deletes the copy.
set -euo pipefail
source=$(cd "$1" && pwd)
fresh_root=$source/scripts/fresh-root

if [ "${RAVED3_SLOW_TESTS:-}" != 1 ]; then
  echo "package install test skipped: set RAVED3_SLOW_TESTS=1 to run it (it builds the packages)"
  exit 77
fi
[ "$(id -u)" -eq 0 ] || { echo "package install test: entering a root needs root"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/raved3-packages-XXXXXX")
root=""
inside=""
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

"$source/scripts/install-deps" --packaging
start=$SECONDS
step=$SECONDS
took() {
  echo "package install test: $1 took $((SECONDS - step)) s"
  step=$SECONDS
}

if [ -n "${RAVED3_PACKAGES:-}" ]; then
  debs=$(cd "$RAVED3_PACKAGES" && pwd)
else
  debs=$work/debs
  # The unit tests ran in ./check already; here the packages are what is tried.
  DEB_BUILD_OPTIONS="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
    "$source/scripts/build-packages" "$debs"
  took "building the packages"
fi
ls "$debs"/*.deb >/dev/null

if [ -n "${RAVED3_FRESH_ROOT:-}" ]; then
  template=$RAVED3_FRESH_ROOT
else
  template=${RAVED3_FRESH_CACHE:-${TMPDIR:-/tmp}/raved3-fresh-bookworm}
  "$fresh_root" cache "$template"
fi
root=$work/root
cp -a --reflink=auto "$template" "$root"
mkdir "$root/root/debs"
cp "$debs"/*.deb "$root/root/debs/"
took "copying the minimal root"

# run STEP COMMAND: the bash COMMAND in the root's /root, with errexit and pipefail (so no
# grep -q at a pipe's end); in the background, so that a signal ends it at once through
# cleanup.
run() {
  local what=$1 status=0
  "$fresh_root" run "$root" "set -euxo pipefail; $2" >"$work/step.log" 2>&1 &
  inside=$!
  wait "$inside" || status=$?
  inside=""
  if [ "$status" -ne 0 ]; then
    cat "$work/step.log"
    echo "package install test: $what failed (status $status)"
    exit 1
  fi
  took "$what"
}

export DEBIAN_FRONTEND=noninteractive
apt='DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0'
run "installing the packages" "
  $apt update
  # What a user who builds against the packages has: a compiler, make, CMake, man.
  $apt install --no-install-recommends g++ make cmake man-db
  $apt install --no-install-recommends ./debs/*.deb
  for deb in debs/*.deb; do dpkg-deb -f \"\$deb\" Package; done > ours.txt
  for package in \$(cat ours.txt); do dpkg -L \"\$package\"; done | grep -vx '/\.' | sort -u > files.txt
"

run "raved3 convert" "
  raved3 convert /usr/share/raved3/demo.mp3 demo.wav
  python3 - <<'EOF'
import wave
with wave.open('demo.wav') as w:
    facts = (w.getnchannels(), w.getsampwidth(), w.getframerate())
    assert facts == (2, 2, 44100), facts
    # The demo tune's 6.4 s, give or take the decoder's delay.
    assert 282000 <= w.getnframes() <= 286000, w.getnframes()
EOF
  ldd /usr/bin/raved3 > ldd.txt
  grep -Eq '=> (/usr)?/lib/[^ ]+/libraved3.so.1 ' ldd.txt
"

run "man raved3" "
  MANWIDTH=80 man -P cat raved3 > page.txt 2> page.err
  [ ! -s page.err ] || { cat page.err; exit 1; }
  grep -q 'raved3 convert IN.mp3 OUT.wav' page.txt
  grep -q '^EXIT STATUS' page.txt
  LC_ALL=C.UTF-8 man --warnings -E UTF-8 raved3 2>&1 >/dev/null | { ! grep .; }
"

run "the example host built with pkg-config and CMake" "
  cp -r /usr/share/doc/libraved3-dev/examples/embed with-make
  make -C with-make
  cmake -S /usr/share/doc/libraved3-dev/examples/embed -B with-cmake
  cmake --build with-cmake
  with-cmake/embed /usr/share/raved3/demo.mp3 cmake.wav > embed.out 2>/dev/null
  tail -n 1 embed.out > embed.last
  grep -Eq '^finished: [0-9]+ frames decoded' embed.last
  with-make/embed_c /usr/share/raved3/demo.mp3 make.wav > /dev/null 2>&1
  cmp cmake.wav demo.wav
  cmp make.wav demo.wav
"

run "python3 import raved3" "
  python3 - > python.out <<'EOF'
import raved3
print(raved3.__file__)
loop = raved3.EventLoop()
player = raved3.RAVED3(loop)
player.Finished = lambda: loop.quit(0)
player.ConvertMP3ToWav('/usr/share/raved3/demo.mp3', 'python.wav')
loop.run()
print(player.GetLastResult().name)
EOF
  [ \"\$(cat python.out)\" = \"/usr/lib/python3/dist-packages/raved3/__init__.py
finished\" ]
  cmp python.wav demo.wav
"

# Every path the packages installed is gone, or belongs to a package that stays (a shared
# folder such as /usr/lib/python3/dist-packages); so are the byte-compiled files.
run "purging the packages" "
  $apt purge \$(cat ours.txt)
  left=0
  while IFS= read -r path; do
    [ -e \"\$path\" ] || [ -L \"\$path\" ] || continue
    if ! dpkg -S \"\$path\" >/dev/null 2>&1; then echo \"left behind: \$path\"; left=1; fi
  done < files.txt
  [ ! -e /usr/lib/python3/dist-packages/raved3 ] || { echo 'left behind: the Python package'; left=1; }
  exit \$left
"

echo "package install test: $((SECONDS - start)) s in all"
echo "1 passed, 0 failed"
