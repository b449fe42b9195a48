#!/usr/bin/env bash
# scripts/abi-check on libraries of its own: it passes the same interface, asks to record an
# added function, and fails a removed or changed function and a changed public type.
# Usage: abi_check_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A library version: its header and its code, from the declarations given.
build_version() {  # name, header text, code text
  mkdir -p "$work/$1/include" "$work/$1/lib"
  printf '%s\n' "$2" >"$work/$1/include/demo.h"
  printf '#include "demo.h"\n%s\n' "$3" >"$work/$1/demo.c"
  gcc -g -shared -fPIC -fvisibility=hidden -I"$work/$1/include" -Wl,-soname,libdemo.so.1 \
    -o "$work/$1/lib/libdemo.so.1" "$work/$1/demo.c"
}

api='#define API __attribute__((visibility("default")))
struct demo_point { int x; int y; };
API int demo_sum(int a, int b);
API int demo_length(const struct demo_point* p);'
code='int demo_sum(int a, int b) { return a + b; }
int demo_length(const struct demo_point* p) { return p->x + p->y; }'

build_version base "$api" "$code"
build_version same "$api" "$code"
build_version added "$api
API int demo_twice(int a);" "$code
int demo_twice(int a) { return 2 * a; }"
build_version removed "${api%API int demo_length*}" 'int demo_sum(int a, int b) { return a + b; }'
build_version changed "${api/int demo_sum(int a, int b)/long demo_sum(long a, int b)}" \
  "${code/int demo_sum(int a, int b)/long demo_sum(long a, int b)}"
build_version retyped "${api/int y;/long y;}" "$code"

check() {  # version, expected status, expected words
  local out status=0
  out=$(ABI_DIR=$work/abi ABI_HEADERS=$work/$1/include ABI_LIBRARIES=libdemo.so.1 \
        "$source_dir/scripts/abi-check" "$work/$1" 2>&1) || status=$?
  if [ "$status" != "$2" ] || ! grep -q "$3" <<<"$out"; then
    echo "FAIL: $1: status $status (want $2), output:"; echo "$out"; exit 1
  fi
  echo "ok: $1 -> $2 ($3)"
}

ABI_DIR=$work/abi ABI_HEADERS=$work/base/include ABI_LIBRARIES=libdemo.so.1 \
  "$source_dir/scripts/abi-check" "$work/base" --update >/dev/null
check same 0 "the same interface"
check added 3 "compatible addition"
check removed 1 "INCOMPATIBLE"
check changed 1 "INCOMPATIBLE"
check retyped 1 "INCOMPATIBLE"
