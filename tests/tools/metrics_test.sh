#!/usr/bin/env bash
# qevdrk-spool metrics on a panel root that the built plug-in has served a known mix of
# requests in fresh processes, with rotated files, refused lines and a shipper's state laid by
# hand: every series against what the files hold, promtool's verdict, the fast mode's series
# only while a process holds its master's lock, the textfile through a real node_exporter, and
# ship --textfile.
#   metrics_test.sh SRC SPOOL_TOOL TOKEN_TOOL RUNNER PLUGIN FAKETIME_LIB
set -uo pipefail

src=$1 tool=$2 token_tool=$3 runner=$4 plugin=$(realpath "$5") faketime_lib=$6
work=$(mktemp -d /tmp/qevdrk-metrics.XXXXXX)
chmod 0755 "$work"
source "$src/tests/support/servers.sh"
failures=0
cleanup() {
  stop_servers
  if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap cleanup EXIT
check() { # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
same() { # same DESCRIPTION EXPECTED ACTUAL: passes when both texts are equal, else shows the diff
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/     /'
    failures=$((failures + 1))
  fi
}

root=$work/panel
mkdir -p "$root/var/qevdrk_metric"
# As root the token tool wants the plug-in's user: the spool directory's owner.
[ "$(id -u)" != 0 ] || chown nobody: "$root/var/qevdrk_metric"
token=$("$token_tool" --root "$root" add 2 metrics-test 2>/dev/null)

# One request through the runner, as a web server makes it: POST BODY [TOKEN [VAR=VALUE...]].
post() {
  local body=$1 auth=${2:-$token}
  shift 2 2>/dev/null || shift $#
  printf '%s' "$body" | env -i QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" REQUEST_METHOD=POST \
    CONTENT_LENGTH=${#body} REMOTE_ADDR=192.0.2.7 HTTP_AUTHORIZATION="Bearer $auth" "$@" \
    "$runner"
}
replied() { # replied WANTED BODY [TOKEN [VAR=VALUE...]]: the reply holds WANTED
  local wanted=$1
  shift
  post "$@" | grep -qF -- "$wanted"
}

# The tool at a fixed clock, with a known free-space floor; the files' times stay true (the
# verdicts' cache knows a file by them). In a sanitizer build the preloaded libfaketime comes
# before the sanitizer's runtime, which the runtime must allow.
floor=1048576
at_clock() {
  env FAKETIME="$clock" FAKETIME_FMT=%s FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
    LD_PRELOAD="$faketime_lib" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    QEVDRK_SPOOL_MIN_FREE=1M "$tool" "$@"
}
samples() { grep -v '^#' | sort; }
value() { awk -v name="$1" '$1 == name { print $2 }'; }

echo "== a known mix of requests"
success='{"status":"success"}'
for n in 1 2 3; do
  check "single metric $n stored" replied "$success" "{\"n\":$n}"
done
check "a batch of 4 stored" replied "$success" $'{"b":1}\n{"b":2}\n{"b":3}\n{"b":4}'
check "an empty body" replied "$success" ""
check "another empty body" replied "$success" ""
check "a wrong token refused" replied "access_denied" '{"n":9}' "not-a-token"
check "another wrong token refused" replied "access_denied" '{"n":9}' "wrong-too"
check "a body that is no JSON refused" replied "<error>" 'not json'
check "a batch with a bad item refused" replied "<error>" $'{"b":1}\nnope'
check "a spool at its floor is full" replied "Retry-After" '{"n":9}' "$token" \
  QEVDRK_SPOOL_MIN_FREE=100%

spool=$root/var/qevdrk_metric
live=$spool/metric.tmp
check "the live spool file holds the 7 metrics" [ "$(tail -n +2 "$live" | wc -l)" = 7 ]
header_date=$(head -n 1 "$live" | sed 's/^#METRIC_HEADER://')
header_ms=$(date -d "$header_date" +%s%3N)
# The tool's clock: 30 s after the live file's header, before it is due.
clock=$((header_ms / 1000 + 30))
live_age=$(awk -v c="$clock" -v h="$header_ms" 'BEGIN { printf "%.3f", c - h / 1000 }')
stored_bytes=$(tail -n +2 "$live" | wc -c)
live_bytes=$(stat -c %s "$live")

echo "== rotated files, refused lines and a shipper's state, laid by hand"
header="#METRIC_HEADER:$header_date"
printf '%s\n{"a":1,"ip":"192.0.2.7"}\n{"a":2,"ip":"192.0.2.7"}\n' "$header" \
  >"$spool/metric_$((clock - 500))"
printf '{"no header":1,"ip":"192.0.2.7"}\n' >"$spool/metric_$((clock - 200))"
backlog_bytes=$(cat "$spool"/metric_[0-9]* | wc -c)
rejected=$root/var/qevdrk_rejected
mkdir -p "$rejected" "$root/var/qevdrk_ship"
printf '%s\n{"x":1}\n{"x":2}\n{"x":3}\n' "$header" >"$rejected/metric_100"
printf 'status 400, answer "..."\n' >"$rejected/metric_100.why"
printf '%s\n{"x":1}\n{"x":2}\n' "$header" >"$rejected/metric_200"
cat >"$root/var/qevdrk_ship/state.json" <<EOF
{
  "pid": 1, "started_unix": $((clock - 3000)), "updated_unix": $((clock - 10)),
  "last_success_unix": 1797946000.5,
  "shipped": { "files": 5, "parts": 6, "lines": 120, "bytes": 9000 },
  "rejected_lines": 5, "failures": 7, "retries": 6,
  "stuck": { "file": "var/qevdrk_metric/metric_$((clock - 500))", "since_unix": $((clock - 1000)),
             "attempts": 9, "last_answer": "no reply: connection refused" },
  "progress": null
}
EOF

echo "== every series"
at_clock metrics "$root" >"$work/out" 2>"$work/err"
check "metrics exits 0" [ $? = 0 ]
check "metrics says nothing on standard error" [ ! -s "$work/err" ]
at_clock check "$root" >"$work/check" 2>&1
check "check finds the problems (exit 1)" [ $? = 1 ]
check_problems=$(sed -n 's/^[0-9]* files, [0-9]* metric lines, \([0-9]*\) problems$/\1/p' "$work/check")
# No header line, two files of refused lines, the stuck file.
check "check counts 4 problems" [ "$check_problems" = 4 ]
free=$(samples <"$work/out" | value qevdrk_spool_free_bytes)
df_free=$(stat -f -c '%a*%S' "$spool" | bc)
# Other processes write on this file system meanwhile: within 1 %.
check "free bytes are the file system's ($free, stat -f: $df_free)" \
  awk -v a="$free" -v b="$df_free" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(a > 0 && d < b / 100) }'
expected=$(sort <<EOF
qevdrk_metrics_source_up{source="counters"} 1
qevdrk_metrics_source_up{source="spool"} 1
qevdrk_metrics_source_up{source="ship"} 1
qevdrk_metrics_source_up{source="fcgi"} 1
qevdrk_requests_total{outcome="stored"} 4
qevdrk_requests_total{outcome="empty"} 2
qevdrk_requests_total{outcome="refused"} 2
qevdrk_requests_total{outcome="invalid"} 2
qevdrk_requests_total{outcome="failed"} 0
qevdrk_requests_total{outcome="full"} 1
qevdrk_requests_total{outcome="limited"} 0
qevdrk_metrics_stored_total 7
qevdrk_stored_bytes_total $stored_bytes
qevdrk_spool_live_bytes $live_bytes
qevdrk_spool_live_age_seconds $live_age
qevdrk_spool_backlog_files 2
qevdrk_spool_backlog_bytes $backlog_bytes
qevdrk_spool_backlog_oldest_age_seconds 500
qevdrk_spool_rejected_files 2
qevdrk_spool_rejected_lines 5
qevdrk_spool_free_bytes $free
qevdrk_spool_min_free_bytes $floor
qevdrk_spool_problems $check_problems
qevdrk_ship_last_success_timestamp_seconds 1797946000.500
qevdrk_ship_files_total 5
qevdrk_ship_lines_total 120
qevdrk_ship_bytes_total 9000
qevdrk_ship_failures_total 7
qevdrk_ship_retries_total 6
qevdrk_ship_rejected_lines_total 5
qevdrk_ship_stuck 1
EOF
)
same "every series has its value" "$expected" "$(samples <"$work/out")"
# Every family has its HELP and TYPE before its samples.
check "every family has HELP and TYPE first" awk '
  /^# HELP / { help[$3] = 1; next }
  /^# TYPE / { type[$3] = 1; next }
  { name = $1; sub(/\{.*/, "", name); if (!help[name] || !type[name]) exit 1 }' "$work/out"
check "promtool accepts it" promtool check metrics <"$work/out"
at_clock metrics --stuck-after 1200 "$root" >"$work/later"
check "a file failing for less than --stuck-after is not stuck" \
  [ "$(value qevdrk_ship_stuck <"$work/later")" = 0 ]

echo "== the rotated files' verdicts, remembered"
cache=$root/var/qevdrk_ship/verdicts.json
check "the verdicts are kept in var/qevdrk_ship/verdicts.json, mode 0600" \
  [ "$(stat -c %a "$cache" 2>/dev/null)" = 600 ]
without_free() { grep -v '^qevdrk_spool_free_bytes ' "$1"; }
at_clock metrics "$root" >"$work/again"
same "a second run gives the same series" "$(without_free "$work/out")" "$(without_free "$work/again")"
at_clock check "$root" >"$work/check-again" 2>&1
same "... and check the same report" "$(cat "$work/check")" "$(cat "$work/check-again")"
# A rotated file never changes: one of the same name, size, modification time and inode is
# not read again. Its text changed in place behind the cache's back shows it.
sound=$spool/metric_$((clock - 500))
touch -r "$sound" "$work/mtime"
printf 'X' | dd of="$sound" bs=1 seek=0 conv=notrunc status=none
touch -r "$work/mtime" "$sound"
at_clock check "$root" >"$work/check-again" 2>&1
same "a file of the same name, size, mtime and inode keeps its verdict" \
  "$(cat "$work/check")" "$(cat "$work/check-again")"
touch "$sound"
at_clock check "$root" >"$work/check-again" 2>&1
check "a file whose mtime changed is judged anew" \
  grep -q "^var/qevdrk_metric/${sound##*/}: no header line" "$work/check-again"
printf '%s\n{"a":1,"ip":"192.0.2.7"}\n{"a":2,"ip":"192.0.2.7"}\n' "$header" >"$sound"
printf 'not a cache' >"$cache"
at_clock check "$root" >"$work/check-again" 2>&1
same "a cache that holds something else is no cache, and no fault" \
  "$(cat "$work/check")" "$(cat "$work/check-again")"
check "... and is written anew" grep -q '"version":1' "$cache"

echo "== a reader in the spool's group, and a stranger"
# The package's modes (docs/security.md): directories 0750 and files 0640 of the plug-in's
# user and group, the lock's file 0600. The readers run with ids of their own.
shared=$work/shared
cp -a "$root" "$shared"
owner=64990 member=64991 stranger=64993
as_member=(setpriv --reuid=$member --regid=$member --groups=$owner --)
as_stranger=(setpriv --reuid=$stranger --regid=$stranger --clear-groups --)
at_clock_as() { # at_clock_as member|stranger ARGS...: the tool at the fixed clock, as that user
  local -n who=as_$1
  shift
  "${who[@]}" env FAKETIME="$clock" FAKETIME_FMT=%s FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
    LD_PRELOAD="$faketime_lib" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    QEVDRK_SPOOL_MIN_FREE=1M "$tool" "$@"
}
if [ "$(id -u)" = 0 ]; then
  chown -R "$owner:$owner" "$shared/var"
  find "$shared/var" -type d -exec chmod 0750 {} +
  find "$shared/var" -type f -exec chmod 0640 {} +
  chmod 0600 "$shared/var/qevdrk_metric/metric.lock" "$shared/var/qevdrk_ship/verdicts.json"
  rm -rf "$shared/var/qevdrk_fcgi"
  cp -p "$shared/var/qevdrk_ship/verdicts.json" "$work/verdicts.before"
  at_clock_as member metrics "$shared" >"$work/member" 2>"$work/err"
  check "metrics as a group reader exits 0" [ $? = 0 ]
  check "... with nothing on standard error" [ ! -s "$work/err" ]
  # What the owner sees, without the counters (source down) and the free space.
  member_expected=$(sed -e 's/^\(qevdrk_metrics_source_up{source="counters"}\) 1$/\1 0/' \
    -e '/^qevdrk_requests_total{/d; /^qevdrk_metrics_stored_total /d' \
    -e '/^qevdrk_stored_bytes_total /d; /^qevdrk_spool_free_bytes /d' <<<"$expected")
  same "a group reader: the listing's series right, the counters left out" "$member_expected" \
    "$(samples <"$work/member" | grep -v '^qevdrk_spool_free_bytes ')"
  check "... and promtool accepts it" promtool check metrics <"$work/member"
  check "... the cache it may not write left as it was" \
    cmp -s "$work/verdicts.before" "$shared/var/qevdrk_ship/verdicts.json"
  # Beside the fast mode, whose master's lock is 0600: whether it runs cannot be told.
  install -d -o "$owner" -g "$owner" -m 0750 "$shared/var/qevdrk_fcgi"
  install -o "$owner" -g "$owner" -m 0600 /dev/null "$shared/var/qevdrk_fcgi/master.lock"
  at_clock_as member metrics "$shared" >"$work/member-fast"
  check "... beside the fast mode: its source down, the rest the same" \
    [ "$(samples <"$work/member-fast" | grep -v '^qevdrk_spool_free_bytes ')" = \
      "$(sed 's/^\(qevdrk_metrics_source_up{source="fcgi"}\) 1$/\1 0/' <<<"$member_expected" | sort)" ]
  rm -rf "$shared/var/qevdrk_fcgi"
  at_clock_as member check "$shared" >"$work/member-check" 2>&1
  check "check as a group reader finds the same problems (exit 1)" [ $? = 1 ]
  check "... reports the backlog" \
    grep -qx 'backlog: 2 rotated files, the oldest rotated 500 s ago' "$work/member-check"
  check "... counts the same problems" \
    grep -qx "[0-9]* files, [0-9]* metric lines, $check_problems problems" "$work/member-check"
  check "... and says what it could not read" \
    grep -q '^var/qevdrk_metric/metric.lock: not read, this user may not (Permission denied)' \
    "$work/member-check"

  at_clock_as stranger metrics "$shared" >"$work/stranger" 2>"$work/err"
  check "metrics as a stranger exits 0" [ $? = 0 ]
  same "a stranger: every source down, no series of them" "$(sort <<EOF
qevdrk_metrics_source_up{source="counters"} 0
qevdrk_metrics_source_up{source="fcgi"} 0
qevdrk_metrics_source_up{source="ship"} 0
qevdrk_metrics_source_up{source="spool"} 0
EOF
)" "$(samples <"$work/stranger")"
  check "... and promtool accepts it" promtool check metrics <"$work/stranger"
  at_clock_as stranger check "$shared" >"$work/stranger-check" 2>&1
  check "check as a stranger cannot vouch for the spool (exit 1)" [ $? = 1 ]
  check "... and says what it could not read" \
    grep -q '^var/qevdrk_metric: not read, this user may not (Permission denied)' \
    "$work/stranger-check"
else
  echo "skip the readers: they need root to take other ids"
fi

echo "== the fast mode's series, only while its master's lock is held"
fcgi=$root/var/qevdrk_fcgi
mkdir -p "$fcgi"
touch "$fcgi/master.lock"
fast_lines='# HELP qevdrk_fcgi_workers Workers by state.
# TYPE qevdrk_fcgi_workers gauge
qevdrk_fcgi_workers{state="ready"} 4
qevdrk_fcgi_workers{state="loading"} 0
# HELP qevdrk_fcgi_requests_total Requests served.
# TYPE qevdrk_fcgi_requests_total counter
qevdrk_fcgi_requests_total 42'
{
  printf '%s\n' "# HELP other_series Not the fast mode's." "other_series 1"
  printf '%s\n' "$fast_lines"
  printf 'qevdrk_fcgi_being_written 1' # no newline yet
} >"$fcgi/fcgi.prom"
fast_of() { grep -E '^(# (HELP|TYPE) )?qevdrk_fcgi_' "$1"; }
at_clock metrics "$root" >"$work/out"
check "no master running: no fast mode series" bash -c '! grep -q qevdrk_fcgi_ "$1"' _ "$work/out"
# A second process holds the lock as the master does: the descriptor that flock(1) locked stays
# open in the sleep that the subshell becomes, whose pid stops it.
(
  exec 9<"$fcgi/master.lock"
  flock -x 9
  exec sleep 300
) &
holder=$!
pids+=("$holder")
until ! flock -n -s "$fcgi/master.lock" true; do sleep 0.05; done
at_clock metrics "$root" >"$work/out"
same "the master running: its whole lines, nothing else" "$fast_lines" "$(fast_of "$work/out")"
check "the fast mode's lines come after ours" [ "$(tail -n 1 "$work/out")" = "qevdrk_fcgi_requests_total 42" ]
check "promtool accepts it with the fast mode's lines" promtool check metrics <"$work/out"
mv "$fcgi/fcgi.prom" "$work/elsewhere.prom"
ln -s "$work/elsewhere.prom" "$fcgi/fcgi.prom"
at_clock metrics "$root" >"$work/out"
check "a link in place of fcgi.prom is not followed" bash -c '! grep -q qevdrk_fcgi_ "$1"' _ "$work/out"
rm "$fcgi/fcgi.prom"
{ printf '%s\n' "$fast_lines"; head -c 70000 /dev/zero | tr '\0' '#'; printf '\n'; } >"$fcgi/fcgi.prom"
at_clock metrics "$root" >"$work/out"
same "a long fcgi.prom is read up to its cap" "$fast_lines" "$(fast_of "$work/out")"
signal_ours TERM "$holder"
reap "$holder" 2>/dev/null
pids=()
at_clock metrics "$root" >"$work/out"
check "the master gone: no fast mode series" bash -c '! grep -q qevdrk_fcgi_ "$1"' _ "$work/out"

echo "== the textfile through node_exporter"
textfiles=$work/textfiles
mkdir -p "$textfiles"
at_clock metrics --textfile "$textfiles" "$root" >"$work/out" 2>&1
status=$?
check "metrics --textfile exits 0" [ "$status" = 0 ]
check "metrics --textfile prints nothing" [ ! -s "$work/out" ]
check "qevdrk.prom is mode 0644" [ "$(stat -c %a "$textfiles/qevdrk.prom")" = 644 ]
check "the textfile directory holds qevdrk.prom alone" [ "$(ls -A "$textfiles")" = qevdrk.prom ]
check "qevdrk.prom holds none of the shipper's series: the shipper writes them" \
  bash -c '! grep -q "qevdrk_ship_" "$1"' _ "$textfiles/qevdrk.prom"
cp "$textfiles/qevdrk.prom" "$work/textfile.prom"
rm "$textfiles/qevdrk.prom"
(cd "$work" && at_clock metrics --textfile textfiles "$root") >/dev/null 2>&1
check "a relative DIR is named from where the tool starts" [ -f "$textfiles/qevdrk.prom" ]
at_clock metrics --textfile "$work/missing" "$root" >/dev/null 2>"$work/err"
check "a missing DIR: exit 1" [ $? = 1 ]
check "... saying why" grep -q "missing" "$work/err"

# As docs/monitoring.md lays it out: node_exporter's directory is root's and holds the other
# collectors' files and a link to qevdrk.prom in the writer's own directory, which alone the
# writer may change.
collector=$work/node-exporter
mkdir -p "$collector"
ln -s "$textfiles/qevdrk.prom" "$collector/qevdrk.prom"
printf '# HELP other_collector_up Another collector.\n# TYPE other_collector_up gauge\nother_collector_up 1\n' \
  >"$collector/other.prom"
touch -h -d '2020-01-01 00:00:00 UTC' "$collector/qevdrk.prom"
port= exporter=
for _ in $(seq 20); do
  port=$(free_port)
  prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$collector" >"$work/exporter.log" 2>&1 &
  exporter=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$port/metrics" >"$work/scraped" 2>/dev/null && break 2
    kill -0 "$exporter" 2>/dev/null || break
    sleep 0.1
  done
  signal_ours TERM "$exporter"
  reap "$exporter" 2>/dev/null
  exporter=
done
if [ -n "$exporter" ]; then
  pids+=("$exporter")
  check "node_exporter read the textfile without an error" \
    grep -qx 'node_textfile_scrape_error 0' "$work/scraped"
  # node_exporter writes numbers in its own way (1.2e+10): compared as numbers.
  check "node_exporter serves every qevdrk_ series with its value" awk '
    NR == FNR { if ($0 !~ /^#/) want[$1] = $2; next }
    $1 in want { if ($2 + 0 != want[$1] + 0) { print "differs: " $0; exit 1 }; seen[$1] = 1 }
    END { for (k in want) if (!(k in seen)) { print "missing: " k; exit 1 } }' \
    "$textfiles/qevdrk.prom" "$work/scraped"
  check "node_exporter reads the other collectors' files beside the link" \
    grep -qx 'other_collector_up 1' "$work/scraped"
  # The staleness alert reads this: the file's age through the link, not the link's.
  check "node_textfile_mtime_seconds is qevdrk.prom's own, through the link" awk -v want="$(stat -c %Y "$textfiles/qevdrk.prom")" '
    /^node_textfile_mtime_seconds\{file=".*qevdrk\.prom"\}/ { found = 1; d = $2 - want; if (d < 0) d = -d; if (d >= 1) { print "mtime " $2 ", wanted " want; exit 1 } }
    END { exit !found }' "$work/scraped"
else
  check "node_exporter started" false
  cat "$work/exporter.log"
fi

echo "== ship --textfile"
# Nothing listens on this port: the pass fails on the oldest file, and the series say so.
dead_port=$(free_port)
ship_prom=$textfiles/qevdrk_ship.prom
cp -p "$textfiles/qevdrk.prom" "$work/seal.prom"
"$tool" ship --textfile "$textfiles" "http://127.0.0.1:$dead_port/" "$root" >/dev/null 2>"$work/ship.log"
check "ship fails on a store that is not there" [ $? = 1 ]
check "ship wrote qevdrk_ship.prom after its pass, with its failure" \
  [ "$(value qevdrk_ship_failures_total <"$ship_prom" 2>/dev/null)" = 8 ]
check "... mode 0644" [ "$(stat -c %a "$ship_prom")" = 644 ]
check "... holding the shipper's series alone" \
  bash -c '! grep -v "^\(# \(HELP\|TYPE\) \)\?qevdrk_ship_" "$1"' _ "$ship_prom"
check "... and leaving the seal's qevdrk.prom alone" cmp -s "$work/seal.prom" "$textfiles/qevdrk.prom"
check "promtool accepts ship's textfile" promtool check metrics <"$ship_prom"
# A follower retries the file while the store stays away: the series follow every retry.
"$tool" ship --follow --interval 0.1 --max-backoff 0.1 --textfile "$textfiles" \
  "http://127.0.0.1:$dead_port/" "$root" >/dev/null 2>"$work/follow.log" &
follower=$!
pids+=("$follower")
shipped_failures() { value qevdrk_ship_failures_total <"$ship_prom"; }
for _ in $(seq 600); do
  [ "$(shipped_failures)" -ge 11 ] 2>/dev/null && break
  kill -0 "$follower" 2>/dev/null || break
  sleep 0.1
done
check "the follower's series count its retries ($(shipped_failures) failures)" \
  [ "$(shipped_failures)" -ge 11 ]
check "... and the retries" [ "$(value qevdrk_ship_retries_total <"$ship_prom")" -ge 8 ]
signal_ours TERM "$follower"
reap "$follower"
check "the follower stops on SIGTERM with 0" [ $? = 0 ]
pids=(${exporter:+"$exporter"})

echo "== the shipper stopped: the seal's series go on"
# As the package lays it out, node_exporter's directory links to both files; the seal's timer
# writes qevdrk.prom every minute whether a shipper runs or not.
if [ -n "$exporter" ]; then
  ln -s "$ship_prom" "$collector/qevdrk_ship.prom"
  scraped_value() { curl -fsS "http://127.0.0.1:$port/metrics" | value "$1"; }
  curl -fsS "http://127.0.0.1:$port/metrics" >"$work/scraped"
  check "node_exporter reads both files without an error" \
    grep -qx 'node_textfile_scrape_error 0' "$work/scraped"
  check "... the shipper's series from its file" \
    [ "$(value qevdrk_ship_retries_total <"$work/scraped")" = "$(value qevdrk_ship_retries_total <"$ship_prom")" ]
  before=$(value qevdrk_spool_backlog_oldest_age_seconds <"$work/scraped")
  for minute in 1 2; do
    clock=$((clock + 60 * minute)) at_clock metrics --textfile "$textfiles" "$root"
    check "minute $minute of the seal's timer: the backlog's age goes on growing" \
      [ "$(scraped_value qevdrk_spool_backlog_oldest_age_seconds)" = $((before + 60 * minute)) ]
  done
  check "... beside the shipper's last series" \
    [ "$(scraped_value qevdrk_ship_retries_total)" = "$(value qevdrk_ship_retries_total <"$ship_prom")" ]
  signal_ours TERM "$exporter"
  reap "$exporter" 2>/dev/null
  pids=()
fi
empty=$work/empty
mkdir -p "$empty/var/qevdrk_metric"
"$tool" ship --textfile "$work/missing" "http://127.0.0.1:$dead_port/" "$empty" >/dev/null \
  2>"$work/ship.log"
check "a textfile that cannot be written fails no shipping" [ $? = 0 ]
check "... and is logged" grep -q "cannot write the series for node_exporter" "$work/ship.log"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
