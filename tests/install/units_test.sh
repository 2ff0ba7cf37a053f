#!/usr/bin/env bash
# Every systemd unit in deploy/ (*.service, *.timer), as installed: `cmake --install` into a
# scratch prefix fills in its paths, then `systemd-analyze verify` must accept each without a
# word, the programs it starts being the installed ones; the services facing a client are held
# to their `systemd-analyze security` exposure (the table below). Needs no systemd as init.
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

# unit | highest exposure allowed (systemd-analyze security, 0.0 to 10.0)
while IFS='|' read -r name most; do
  unit=$unitdir/$name
  [ -f "$unit" ] || continue
  out=$(SYSTEMD_LOG_COLOR=0 timeout 60 systemd-analyze --man=no security --offline=true \
    --no-pager "$unit" 2>&1) || true
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  if [ -z "$score" ]; then
    fail "$name: no exposure level from systemd-analyze security:"$'\n'"$out"
  elif ! awk -v s="$score" -v m="$most" 'BEGIN { exit !(s <= m) }'; then
    fail "$name: exposure $score, above $most:"$'\n'"$(grep '✗' <<<"$out")"
  else
    echo "$name: exposure $score (at most $most)"
  fi
done <<'UNITS'
qevdrk-fcgi.service|2.5
UNITS

[ "$failed" = 0 ] && echo "systemd-analyze verify accepts: ${units[*]##*/}"
exit "$failed"
