#!/usr/bin/env bash
# The include rules of ARCHITECTURE.md, checked on the sources: each directory may include the
# project's headers of the directories listed for it, and of no other. CI runs it, so that the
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
  done < <(git ls-files "$dir/*.h" "$dir/*.c" "$dir/*.cpp" | xargs -r grep -nE '^#include "[^"]+/' /dev/null || true)
done
[ $status -eq 0 ] && echo "layers: every include follows ARCHITECTURE.md"
exit $status
