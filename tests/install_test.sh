#!/usr/bin/env bash
# Installs raved3 into a temporary prefix and builds the example hosts of examples/embed
# against the installed files only, once through find_package(raved3) and once through
# pkg-config; the built hosts, the installed program and the Python module then convert
# the installed demo tune, and all of them must write the same file and report that the
# conversion finished. Finally the prefix is moved elsewhere and pkg-config must still find
# everything.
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

# check DESCRIPTION COMMAND...: the command runs as a job of its own, where errexit holds
# (in an if it would not, and only its last step would count).
check() {
  local what=$1
  shift
  "$@" >"$work/last.log" 2>&1 &
  if wait $!; then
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
              bin/raved3 share/raved3/demo.mp3 "$python_dir/raved3/__init__.py" \
              "$python_dir/raved3/py.typed" share/man/man1/raved3.1 \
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
  "$work/cmake-build/embed" "$demo" "$work/cmake.wav" >/dev/null 2>&1
  "$work/make-src/embed_c" "$demo" "$work/make.wav" >/dev/null 2>&1
  "$prefix/bin/raved3" convert "$demo" "$work/program.wav" >/dev/null
  cmp "$work/cmake.wav" "$work/make.wav"
  cmp "$work/cmake.wav" "$work/program.wav"
  if [ -z "$sanitize" ]; then  # an uninstrumented interpreter cannot load a sanitized library
    PYTHONPATH="$prefix/$python_dir" python3 - "$demo" "$work/python.wav" \
      >"$work/python.out" <<'EOF'
import sys, raved3
print(raved3.library_path())
loop = raved3.EventLoop()
player = raved3.RAVED3(loop)
player.Finished = lambda: loop.quit(0)
player.ConvertMP3ToWav(sys.argv[1], sys.argv[2])
loop.run()
print(player.GetLastResult().name)
EOF
    cmp "$work/cmake.wav" "$work/python.wav"
    # The module finds the library of its own installation, with nothing set.
    [ "$(cat "$work/python.out")" = "$prefix/lib/libraved3.so.1
finished" ]
  fi
}

# Each example tells how its conversion ended: the C++ one in its last line, the C one by its
# status (and, for a failure, a line that names it). Standard error holds the engine's lines,
# given to their Log handlers, as "engine: ..." and nothing else.
examples_report_the_result() {
  local demo=$prefix/share/raved3/demo.mp3 name
  "$work/cmake-build/embed" "$demo" "$work/result.wav" >"$work/embed.out" 2>"$work/embed.err"
  tail -n 1 "$work/embed.out" | grep -Eq '^finished: [0-9]+ frames decoded \('
  "$work/make-src/embed_c" "$demo" "$work/result.wav" >"$work/embed_c.out" 2>"$work/embed_c.err"
  [ "$(cat "$work/embed_c.out")" = "ZIR AD3 Udidor ERI 1.2.0" ]
  for name in embed embed_c; do
    grep -Eq '^engine: [0-9]+ frames decoded \(' "$work/$name.err"
    if grep -v '^engine: ' "$work/$name.err"; then return 1; fi
  done
  if "$work/make-src/embed_c" "$demo" /dev/full >/dev/null 2>"$work/full.err"; then return 1; fi
  grep -qx 'the conversion failed: /dev/full: fwrite: No space left on device' "$work/full.err"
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
# The Python package's folder, relative to the prefix, as the build was configured.
python_dir=$(sed -n 's/^RAVED3_INSTALL_PYTHONDIR:STRING=//p' "$build/CMakeCache.txt")
check "the installed files are in place" installed_files
check "the engine is inside libraved3.so" engine_inside
check "the example builds with find_package(raved3)" with_cmake
check "the example builds with pkg-config" with_pkg_config
check "every host writes the same WAV file" same_conversions
check "the examples report a finished conversion" examples_report_the_result
check "the installed program finds its library and demo tune" installed_program
check "a moved prefix still builds" moved_prefix

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
