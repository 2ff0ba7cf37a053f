#!/usr/bin/env bash
# Every systemd unit in deploy/ (*.service, *.timer), as installed: `cmake --install` into a
# scratch prefix fills in its paths, then `systemd-analyze verify` must accept each without a
# word, the programs it starts being the installed ones; and `systemd-analyze security
# --offline=true` must rate each service with a ceiling no higher than it. Needs no systemd as
# init.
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

# The exposure each service may have at most. The fast mode keeps only its unix socket; the
# shipper keeps the network (the store is elsewhere); the seal has none and is left only what
# a service of the host cannot shed (the host's root, the clock device's read ACL that
# ProtectClock= sets, a umask that lets group qevdrk read what it writes).
while read -r name ceiling; do
  unit=$unitdir/$name
  [ -f "$unit" ] || { fail "$name is not installed"; continue; }
  out=$(SYSTEMD_LOG_COLOR=0 timeout 60 systemd-analyze --man=no security --offline=true "$unit" 2>&1) ||
    { fail "$name: systemd-analyze security failed:"$'\n'"$out"; continue; }
  score=$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p' <<<"$out")
  [ -n "$score" ] || { fail "$name: no exposure level in:"$'\n'"$out"; continue; }
  if awk -v s="$score" -v c="$ceiling" 'BEGIN { exit !(s > c) }'; then
    fail "$name: exposure $score, at most $ceiling wanted; what it is rated down for:"$'\n'"$(awk '$NF ~ /^[0-9.]+$/ && $NF > 0' <<<"$out")"
  else
    echo "$name: exposure $score (at most $ceiling)"
  fi
done <<'CEILINGS'
qevdrk-fcgi.service 2.5
qevdrk-ship.service 3.5
qevdrk-seal.service 0.2
CEILINGS

[ "$failed" = 0 ] && echo "systemd-analyze verify accepts: ${units[*]##*/}"
exit "$failed"
