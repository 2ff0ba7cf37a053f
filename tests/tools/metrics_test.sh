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

# The tool at a fixed clock, with a known free-space floor. In a sanitizer build the
# preloaded libfaketime comes before the sanitizer's runtime, which the runtime must allow.
floor=1048576
at_clock() {
  env FAKETIME="$clock" FAKETIME_FMT=%s FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD="$faketime_lib" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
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
  signal_ours TERM "$exporter"
  reap "$exporter" 2>/dev/null
  pids=()
else
  check "node_exporter started" false
  cat "$work/exporter.log"
fi

echo "== ship --textfile"
# Nothing listens on this port: the pass fails on the oldest file, and the series say so.
dead_port=$(free_port)
rm -f "$textfiles/qevdrk.prom"
"$tool" ship --textfile "$textfiles" "http://127.0.0.1:$dead_port/" "$root" >/dev/null 2>"$work/ship.log"
check "ship fails on a store that is not there" [ $? = 1 ]
check "ship wrote qevdrk.prom after its pass, with its failure" \
  [ "$(value qevdrk_ship_failures_total <"$textfiles/qevdrk.prom")" = 8 ]
check "promtool accepts ship's textfile" promtool check metrics <"$textfiles/qevdrk.prom"
# A follower retries the file while the store stays away: the series follow every retry.
"$tool" ship --follow --interval 0.1 --max-backoff 0.1 --textfile "$textfiles" \
  "http://127.0.0.1:$dead_port/" "$root" >/dev/null 2>"$work/follow.log" &
follower=$!
pids+=("$follower")
shipped_failures() { value qevdrk_ship_failures_total <"$textfiles/qevdrk.prom"; }
for _ in $(seq 600); do
  [ "$(shipped_failures)" -ge 11 ] 2>/dev/null && break
  kill -0 "$follower" 2>/dev/null || break
  sleep 0.1
done
check "the follower's series count its retries ($(shipped_failures) failures)" \
  [ "$(shipped_failures)" -ge 11 ]
check "... and the retries" [ "$(value qevdrk_ship_retries_total <"$textfiles/qevdrk.prom")" -ge 8 ]
signal_ours TERM "$follower"
reap "$follower"
check "the follower stops on SIGTERM with 0" [ $? = 0 ]
pids=()
empty=$work/empty
mkdir -p "$empty/var/qevdrk_metric"
"$tool" ship --textfile "$work/missing" "http://127.0.0.1:$dead_port/" "$empty" >/dev/null \
  2>"$work/ship.log"
check "a textfile that cannot be written fails no shipping" [ $? = 0 ]
check "... and is logged" grep -q "cannot write the series for node_exporter" "$work/ship.log"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
