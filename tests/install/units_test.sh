#!/usr/bin/env bash
# Every systemd unit in deploy/ (*.service, *.timer), as installed: `cmake --install` into a
# scratch prefix fills in its paths, then `systemd-analyze verify` must accept each without a
# word, the programs it starts being the installed ones. Needs no systemd as init.
#   units_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/qevdrk-units.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

command -v systemd-analyze >/dev/null || { echo "FAIL: no systemd-analyze (scripts/deps.sh package)" >&2; exit 1; }
cmake --install "$build" --prefix "$work/usr" >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }
unitdir=$work/usr/lib/systemd/system

units=()
for unit in "$src"/deploy/*.service "$src"/deploy/*.timer; do
  [ -e "$unit" ] || continue
  name=${unit##*/}
  if [ ! -f "$unitdir/$name" ]; then
    fail "$name is not installed"
    continue
  fi
  grep -q '@[A-Z_]*@' "$unitdir/$name" && fail "$name: a placeholder is left: $(grep -o '@[A-Z_]*@' "$unitdir/$name" | head -1)"
  units+=("$unitdir/$name")
done
[ ${#units[@]} -gt 0 ] || fail "no units in deploy/"

for unit in "${units[@]}"; do
  # Unit files are looked up beside the one verified, so a timer finds its service.
  if ! out=$(SYSTEMD_LOG_COLOR=0 timeout 60 systemd-analyze --man=no verify "$unit" 2>&1); then
    fail "${unit##*/}: systemd-analyze verify failed:"$'\n'"$out"
  elif [ -n "$out" ]; then
    fail "${unit##*/}: systemd-analyze verify warns:"$'\n'"$out"
  fi
done

[ "$failed" = 0 ] && echo "systemd-analyze verify accepts: ${units[*]##*/}"
exit "$failed"
