#!/usr/bin/env bash
# The engine's structure, checked on the tree and on the built library:
#   - every include points down the layers: platform, then engine/state, engine/audio,
#     engine/player, engine/control; the control library (control/) includes no engine code,
#     which it reaches only through the entry of the library it loads;
#   - the engine keeps no writable variable at namespace scope but its one Engine record
#     (and the flag that remembers whether tracing is on).
# Usage: engine_structure_test.sh SOURCE_DIR ENGINE_LIBRARY
set -euo pipefail
source=$1
library=$2
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The rank of a folder an include names; includes without a folder are the file's own.
rank() {
  case "$1" in
    platform) echo 0 ;;
    state) echo 1 ;;
    audio) echo 2 ;;
    player) echo 3 ;;
    control) echo 4 ;;
    *) echo "" ;;
  esac
}

for layer in state audio player control; do
  own=$(rank "$layer")
  for file in "$source"/engine/"$layer"/*; do
    while IFS= read -r included; do
      folder=${included%%/*}
      [ "$folder" = "$included" ] && continue  # the same folder
      other=$(rank "$folder")
      if [ -z "$other" ]; then
        # raved3/engine.h is the public face of the engine, for its entry points only.
        [ "$layer/$included" = "control/raved3/engine.h" ] && continue
        fail "${file#"$source"/} includes $included, outside the engine's layers"
      elif [ "$other" -ge "$own" ] && [ "$folder" != "$layer" ]; then
        fail "${file#"$source"/} includes $included, a layer above or beside it"
      fi
    done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$file")
  done
done

for file in "$source"/platform/*; do
  if grep '^#include "[^"]*/' "$file" | grep -v '"platform/' >/dev/null; then
    fail "${file#"$source"/} includes something outside platform/"
  fi
done

for file in "$source"/control/*; do
  if grep -n '^#include "\(engine\|state\|audio\|player\)/' "$file" >/dev/null; then
    fail "${file#"$source"/} includes engine code; the control reaches the engine by its entry"
  fi
done

# Writable data of the engine's own code (not the platform's, which stands for process-wide
# services): only the Engine record and the tracing flag with its guard.
allowed='^raved3::engine::\(anonymous namespace\)::the_engine$|^(guard variable for )?raved3::engine::tracing\(\)::enabled$'
while IFS= read -r symbol; do
  if ! [[ "$symbol" =~ $allowed ]]; then
    fail "writable engine variable outside the Engine record: $symbol"
  fi
done < <(objdump -t -C "$library" |
         awk '$3 == "O" && $4 ~ /^\.(data|bss|tdata|tbss)/ && $4 !~ /rel\.ro/' |
         sed 's/^.*\(\.data\|\.bss\|\.tdata\|\.tbss\)[^ ]*[[:space:]]*[0-9a-f]*[[:space:]]*//' |
         grep '^\(guard variable for \)\{0,1\}raved3::engine::' || true)

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s)"
  exit 1
fi
echo "layers and engine data as they should be"
