#!/usr/bin/env bash
# Installs raved3 into a temporary prefix and builds the example hosts of examples/embed
# against the installed files only, once through find_package(raved3) and once through
# pkg-config; the built hosts, the installed program and the Python module then convert
# the installed demo tune, and all of them must write the same file. Finally the prefix is
# moved elsewhere and pkg-config must still find everything.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [SANITIZER_FLAGS]
set -euo pipefail
build=$1
source=$2
sanitize=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/raved3-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
passed=0
failed=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >"$work/last.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
    sed 's/^/    /' "$work/last.log" >&2
  fi
}

installed_files() {
  local missing=0
  for file in lib/libraved3.so lib/libraved3-engine.so include/raved3/raved3.hpp \
              include/raved3/raved3.h include/raved3/engine.h lib/pkgconfig/raved3.pc \
              lib/cmake/raved3/raved3Config.cmake lib/cmake/raved3/raved3ConfigVersion.cmake \
              bin/raved3 share/raved3/demo.mp3 lib/python3/dist-packages/raved3.py \
              share/doc/raved3/examples/embed/main.cpp; do
    if [ ! -f "$prefix/$file" ]; then echo "missing: $file"; missing=1; fi
  done
  return $missing
}

# The engine travels inside the control: libraved3.so does not load the engine library.
engine_inside() {
  ! readelf -d "$prefix/lib/libraved3.so" | grep NEEDED | grep -q engine
}

with_cmake() {
  cp -r "$prefix/share/doc/raved3/examples/embed" "$work/cmake-src"
  cmake -S "$work/cmake-src" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
  cmake --build "$work/cmake-build"
}

with_pkg_config() {
  cp -r "$source/examples/embed" "$work/make-src"
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" CXXFLAGS="-O2 -Wall -Wextra -Werror $sanitize" \
    CFLAGS="-O2 -Wall -Wextra -Werror $sanitize" LDFLAGS="$sanitize" make -C "$work/make-src"
}

# The same conversion through every way in; the same bytes out.
same_conversions() {
  local demo=$prefix/share/raved3/demo.mp3
  "$work/cmake-build/embed" "$demo" "$work/cmake.wav" >/dev/null
  "$work/make-src/embed_c" "$demo" "$work/make.wav" >/dev/null
  "$prefix/bin/raved3" convert "$demo" "$work/program.wav" >/dev/null
  cmp "$work/cmake.wav" "$work/make.wav"
  cmp "$work/cmake.wav" "$work/program.wav"
  if [ -z "$sanitize" ]; then  # an uninstrumented interpreter cannot load a sanitized library
    PYTHONPATH="$prefix/lib/python3/dist-packages" python3 - "$demo" "$work/python.wav" <<'EOF'
import sys, raved3
loop = raved3.EventLoop()
player = raved3.RAVED3(loop)
player.Finished = lambda: loop.quit(0)
player.ConvertMP3ToWav(sys.argv[1], sys.argv[2])
sys.exit(loop.run())
EOF
    cmp "$work/cmake.wav" "$work/python.wav"
  fi
}

# The installed program finds its library (run path) and its demo tune (../share).
installed_program() {
  "$prefix/bin/raved3" --version | grep -q "raved3 1.02 (ZIR AD3 Udidor ERI 1.2.0)"
  "$prefix/bin/raved3" info "$prefix/share/raved3/demo.mp3" | grep -q "Title        Demo tune"
  ldd "$prefix/bin/raved3" | grep "libraved3.so" | grep -q "$prefix"
}

moved_prefix() {
  mv "$prefix" "$work/moved"
  local flags
  flags=$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --cflags --libs raved3)
  # shellcheck disable=SC2086
  cc $sanitize "$source/examples/embed/main.c" $flags -o "$work/moved-host"
  mv "$work/moved" "$prefix"
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
check "the installed files are in place" installed_files
check "the engine is inside libraved3.so" engine_inside
check "the example builds with find_package(raved3)" with_cmake
check "the example builds with pkg-config" with_pkg_config
check "every host writes the same WAV file" same_conversions
check "the installed program finds its library and demo tune" installed_program
check "a moved prefix still builds" moved_prefix

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
