#!/usr/bin/env bash
# Fails when a source file includes a header from a folder above its own. The folders of
# src/ are the layers, lowest first; a file may include its own folder and those below it.
set -euo pipefail
cd "$(dirname "$0")/../src"
LAYERS=(core net media extractor resolve browser server app)
rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    if [ "${LAYERS[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}
status=0
for dir in */; do
  dir=${dir%/}
  own=$(rank "$dir")
  if [ "$own" -lt 0 ]; then
    echo "src/$dir: a folder that is not a layer (add it to LAYERS in $0)"; status=1; continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    other=$(rank "$target")
    if [ "$other" -lt 0 ] || [ "$other" -gt "$own" ]; then
      echo "src/$file:$line: $dir includes $target: $text"; status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' -r "$dir" --include='*.h' --include='*.cpp' || true)
done
[ "$status" -eq 0 ] && echo "layers: every include points to its own folder or below"
exit "$status"
