#!/usr/bin/env bash
# The include rules of ARCHITECTURE.md, checked on the sources: each directory may include the
# project's headers of the directories listed for it, and of no other; and every include of a
# project header names its folder ("drk/log.h", never "log.h", which the compiler would also
# find beside the including file, out of sight of these rules). CI runs it, so that the
# document and the code cannot drift apart.
#   scripts/check_layers.sh   (from anywhere; exit 1 and one line per breach)
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [drk]="drk"
  [metric]="drk metric"
  [runner]="runner"
  [tools]="drk metric tools"
  [fuzz]="drk metric tools fuzz"
  [bench]="drk metric bench tests"
)

status=0
for dir in "${!allowed[@]}"; do
  while IFS=: read -r file line include; do
    layer=${include#*\"}
    layer=${layer%%/*}
    if ! grep -qw -- "$layer" <<<"${allowed[$dir]}"; then
      echo "$file:$line: $dir/ may include only ${allowed[$dir]// /, }: $include"
      status=1
    fi
  done < <(git ls-files "$dir/*.h" "$dir/*.c" "$dir/*.cpp" | xargs -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/' /dev/null || true)
done
# An include in quotes without a folder, anywhere in the sources (the tests too).
while IFS=: read -r file line include; do
  echo "$file:$line: an include without its folder (write \"<dir>/<name>\"): $include"
  status=1
done < <(git ls-files '*.h' '*.c' '*.cpp' | xargs -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+"' /dev/null || true)
[ $status -eq 0 ] && echo "layers: every include follows ARCHITECTURE.md"
exit $status
