#!/usr/bin/env bash
# Every systemd unit in deploy/ (*.service, *.timer), as installed: `cmake --install` into a
# scratch prefix fills in its paths, then `systemd-analyze verify` must accept each without a
# word, the programs it starts being the installed ones; and `systemd-analyze security
# --offline=true` must rate each service with a ceiling no higher than it. Then the ship
# unit's command as systemd would run it, with only QEVDRK_SHIP_URL set beside the unit's own
# defaults: it starts, ships a rotated file to a store of the test's own and writes its series.
# Needs no systemd as init.
#   units_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/qevdrk-units.XXXXXX)
store_pid='' ship_pid=''
cleanup() {
  for pid in $ship_pid $store_pid; do
    kill -TERM "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }
  done
  rm -rf "$work"
}
trap cleanup EXIT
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

# The exposure each service may have at most. The fast mode keeps only its unix socket (its HTTP
# unit the loopback, for its clients); the shipper keeps the network (the store is elsewhere);
# the seal has none and is left only what a service of the host cannot shed (the host's root,
# the clock device's read ACL that ProtectClock= sets, a umask that lets group qevdrk read what
# it writes).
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
qevdrk-http.service 2.0
qevdrk-ship.service 3.5
qevdrk-seal.service 0.2
CEILINGS

# The ship unit on the package's first day: /etc/default/qevdrk sets the URL alone. Its
# Environment= lines, then the URL, make the environment; its ExecCondition= and ExecStart=
# run as systemd runs them ($$ is $), with /var/lib/qevdrk moved below the scratch directory.
ship_unit=$unitdir/qevdrk-ship.service
lib=$work/var/lib/qevdrk
mkdir -p "$lib/panel/var/qevdrk_metric" "$lib/panel/var/qevdrk_ship" "$lib/panel/etc" "$lib/textfile"
printf '#METRIC_HEADER:2026-12-22 13:31:10.123 +0000\n{"n":1,"ip":"192.0.2.7"}\n{"n":2,"ip":"192.0.2.7"}\n' \
  >"$lib/panel/var/qevdrk_metric/metric_$(($(date +%s) - 100))"
mkdir -p "$work/store"
python3 "$src/tests/ship/fake_store.py" "$work/store" 2>"$work/store.log" &
store_pid=$!
for _ in $(seq 100); do [ -s "$work/store/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/store/port" 2>/dev/null)/?query=INSERT"
# A directive's value, continuation lines joined, as the shell command it holds.
directive() {
  awk -v name="$1=" 'index($0, name) == 1 { line = substr($0, length(name) + 1); on = 1 }
    on && line != "" && index($0, name) != 1 { line = line "\n" $0 }
    on && !/\\$/ { print line; exit }' "$ship_unit" |
    sed -e 's/\\$//' -e 's/[$][$]/$/g' -e "s|/var/lib/qevdrk|$lib|g"
}
# The shell's script: what stands between the first and the last single quote.
script_of() { sed -e "1s/^[^']*'//" | sed -e "\$s/'[^']*\$//"; }
unit_env=()
while IFS= read -r line; do
  unit_env+=("${line//\/var\/lib\/qevdrk/$lib}")
done < <(sed -n 's/^Environment=//p' "$ship_unit")
ship_env=(env -i PATH=/usr/bin:/bin "${unit_env[@]}" "QEVDRK_SHIP_URL=$url")
"${ship_env[@]}" sh -c "$(directive ExecCondition | script_of)" >/dev/null 2>&1 ||
  fail "qevdrk-ship.service: ExecCondition= refuses a set URL"
"${ship_env[@]}" sh -c "$(directive ExecStart | script_of)" 2>"$work/ship.log" &
ship_pid=$!
rotated() { find "$lib/panel/var/qevdrk_metric" -name 'metric_[0-9]*'; }
for _ in $(seq 100); do
  [ -z "$(rotated)" ] && [ -s "$lib/textfile/qevdrk_ship.prom" ] && break
  kill -0 "$ship_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$ship_pid" 2>/dev/null; then
  [ -z "$(rotated)" ] ||
    fail "qevdrk-ship.service with only the URL set shipped nothing: $(cat "$work/ship.log")"
  grep -q '"n":2' "$work/store"/req-1.body 2>/dev/null ||
    fail "qevdrk-ship.service: the store got no lines"
  grep -q '^qevdrk_ship_files_total 1$' "$lib/textfile/qevdrk_ship.prom" ||
    fail "qevdrk-ship.service: no series in the textfile directory"
  kill -TERM "$ship_pid"
  wait "$ship_pid" || fail "qevdrk-ship.service: the shipper did not stop on SIGTERM with 0"
  ship_pid=
  echo "qevdrk-ship.service with only QEVDRK_SHIP_URL set: started, shipped, stopped"
else
  status=0
  wait "$ship_pid" || status=$?
  fail "qevdrk-ship.service with only the URL set exited ($status): $(cat "$work/ship.log")"
  ship_pid=
fi

[ "$failed" = 0 ] && echo "systemd-analyze verify accepts: ${units[*]##*/}"
exit "$failed"
