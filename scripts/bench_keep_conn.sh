#!/usr/bin/env bash
# The fast mode behind nginx with its connections to qevdrk-fcgi kept (deploy/nginx-fast.conf:
# fastcgi_keep_conn on, an upstream keepalive pool) against the same with fastcgi_keep_conn off
# (a connection per request, as before), beside nginx writing each body to its access log
# (bench/nginx-accesslog.conf), all three at once, each on a free port of 127.0.0.1 with a
# fresh panel root, the plug-in's log at level 4, as "nobody" when run as root:
#   scripts/bench_keep_conn.sh [BUILD_DIR]   (default: $BENCH_BUILD, else build-bench, else build)
# wrk (bench/post.lua, the 200-byte metric of the load table) loads them in turn, interleaved:
# each round runs every server at 8 and at 32 clients, so that a machine whose load changes
# meets all three alike. Prints a line "keep_conn ROUND SERVER c=N rps=..." per run and, at the
# end, each server's median requests/s over the rounds and the ratios
# "keep/close" and "keep/accesslog", "close/accesslog" per number of clients.
# Settings: BENCH_SECONDS (seconds per wrk run, default 5), BENCH_ROUNDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-${BENCH_BUILD:-build-bench}}
[ -x "$build/runner/qevdrk-fcgi" ] || build=build
bin=$src/$build
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}

work=$(mktemp -d /tmp/qevdrk-bench-keep.XXXXXX)
chmod 755 "$work"
source "$src/tests/support/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bench_keep_conn: $*" >&2
  cat "$work"/*/state/error.log >&2 2>/dev/null || true
  exit 1
}

user=$(id -un)
group=$(id -gn)
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  group=$(id -gn nobody)
fi
metric='{"name":"panel.request","host":"web-01.example.net","duration_ms":12.5,"status":200,"path":"/api/v2/domains/example.net/records/www","agent":"metric-client/1.4.2 (linux; x86_64)","pad":"xxxxxxxxxxxx"}'
printf '%s' "$metric" >"$work/metric.json"

await() { await_metric "$1" "$2" "$work/metric.json" || fail "the server on port $1 did not store"; }
# fast NAME KEEP: qevdrk-fcgi (default settings, level 4) behind nginx with
# deploy/nginx-fast.conf, fastcgi_keep_conn KEEP (on or off), 2 nginx workers.
fast() {
  local name=$1 keep=$2 dir=$work/$1 port tok
  tok=$(bench_panel "$dir" "$bin/tools/qevdrk-token" "$user")
  port=$(free_port)
  fast_keep_conn=$keep start_fast_nginx "$src" "$bin/runner/qevdrk-fcgi" \
    "$bin/metric/metric_cgi.so" "$dir" "$port" "$user" "$group" QEVDRK_LOG_LEVEL=4
  await "$port" "$tok"
  printf -v "port_$name" %s "$port"
  printf -v "token_$name" %s "$tok"
}
fast keep on
fast close off
dir=$work/accesslog
port_accesslog=$(free_port)
start_accesslog_nginx "$src" "$dir" "$port_accesslog" "$user" "$group"
await "$port_accesslog" x
token_accesslog=x

: >"$work/runs.txt"
for round in $(seq "$rounds"); do
  for c in 8 32; do
    for s in keep close accesslog; do
      port=port_$s tok=token_$s
      line=$(BENCH_BODY=$work/metric.json BENCH_TOKEN=${!tok} wrk -t 4 -c "$c" -d "${seconds}s" \
        -s "$src/bench/post.lua" "http://127.0.0.1:${!port}/metric" | grep '^RESULT')
      echo "keep_conn $round $s c=$c ${line#RESULT }" | tee -a "$work/runs.txt"
    done
  done
done
! grep -h 'upstream' "$work"/keep/state/error.log "$work"/close/state/error.log ||
  fail "nginx logged a failed exchange with qevdrk-fcgi"
grep -q ' errors=[1-9]' "$work/runs.txt" && fail "a run had errors"

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
rps() { grep " $1 c=$2 " "$work/runs.txt" | sed 's/.* rps=\([^ ]*\).*/\1/' | median; }
for c in 8 32; do
  k=$(rps keep "$c") o=$(rps close "$c") a=$(rps accesslog "$c")
  awk -v c="$c" -v k="$k" -v o="$o" -v a="$a" 'BEGIN {
    printf "keep_conn c=%d median rps: keep=%.0f close=%.0f accesslog=%.0f; keep/close=%.2f keep/accesslog=%.2f close/accesslog=%.2f\n",
      c, k, o, a, k / o, k / a, o / a }'
done
# Per round, the ratios of that round's runs (side by side in time).
for round in $(seq "$rounds"); do
  for c in 8 32; do
    get() { grep "^keep_conn $round $1 c=$c " "$work/runs.txt" | sed 's/.* rps=\([^ ]*\).*/\1/'; }
    awk -v r="$round" -v c="$c" -v k="$(get keep)" -v o="$(get close)" -v a="$(get accesslog)" \
      'BEGIN { printf "keep_conn round %d c=%d: keep/close=%.2f keep/accesslog=%.2f close/accesslog=%.2f\n", r, c, k / o, k / a, o / a }'
  done
done
