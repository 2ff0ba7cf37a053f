#!/usr/bin/env bash
# Shipping figures for `make bench` (scripts/bench.sh calls this; it also runs alone):
#   1. the shipping rate: `qevdrk-spool ship` taking rotated files into one local ClickHouse,
#      in metrics/s, beside curl POSTing the same files' lines (the floor: HTTP and
#      ClickHouse's insert alone);
#   2. the delay from a metric's reply to its row being visible in ClickHouse, with
#      `ship --follow` at its default interval and no other traffic.
# ClickHouse runs on free ports of 127.0.0.1 with its own data directory (as "nobody" when run
# as root) and is stopped by pid. Rewrites the figures in docs/shipping.md between its
# markers.
#   scripts/bench_ship.sh [BUILD_DIR]     (default: $BENCH_BUILD, else build-bench, else build)
# Settings: BENCH_SHIP_FILES (rotated files, default 100), BENCH_SHIP_LINES (metrics per file,
# default 650: a full rotated file of 200-byte metrics).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-${BENCH_BUILD:-build-bench}}
[ -x "$build/tools/qevdrk-spool" ] || build=build
bin=$src/$build
spool_tool=$bin/tools/qevdrk-spool
runner=$bin/runner/qevdrk-cgi
plugin=$bin/metric/metric_cgi.so
token_tool=$bin/tools/qevdrk-token
files=${BENCH_SHIP_FILES:-100}
lines=${BENCH_SHIP_LINES:-650}
for f in "$spool_tool" "$runner" "$plugin" "$token_tool"; do
  [ -x "$f" ] || [ -f "$f" ] || {
    echo "bench_ship: $f is not built" >&2
    exit 1
  }
done
source "$src/tests/ship/lib.sh"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; } # calc FORMAT EXPRESSION

clickhouse_config bench
start_clickhouse bench
ch_script bench "$src/deploy/clickhouse/one-node.sql"
url=$(insert_url bench qevdrk.metrics)

echo "== shipping rate: $files rotated files of $lines metrics into one local ClickHouse"
root=$work/rate
make_panel "$root" >/dev/null
spool=$root/var/qevdrk_metric
mkdir -p "$spool" "$work/bodies"
for f in $(seq "$files"); do
  awk -v f="$f" -v n="$lines" 'BEGIN {
    print "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000"
    for (i = 1; i <= n; i++)
      printf "{\"agent\":\"metric-client/1.4.2 (linux; x86_64)\",\"duration_ms\":12.5,\"host\":\"web-01.example.net\",\"id\":\"%d-%d\",\"ip\":\"192.0.2.7\",\"name\":\"panel.request\",\"path\":\"/api/v2/domains/example.net/records/www\",\"status\":200,\"time\":\"2026-12-22 13:31:10\"}\n", f, i
  }' >"$spool/metric_$((1000000 + f))"
  tail -n +2 "$spool/metric_$((1000000 + f))" >"$work/bodies/$f"
done
bytes=$(cat "$work"/bodies/* | wc -c)
total=$((files * lines))
[ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"

# The floor: the same bodies, one curl POST each, one after the other.
t0=$(now)
for f in $(seq "$files"); do
  curl -sS --fail -o /dev/null -H 'Content-Type: application/x-ndjson' \
    --data-binary "@$work/bodies/$f" "$url"
done
t1=$(now)
ch bench "TRUNCATE TABLE qevdrk.metrics" >/dev/null
# The ceiling: all of it in one POST, what ClickHouse's insert alone costs.
cat "$work"/bodies/* >"$work/all.ndjson"
t4=$(now)
curl -sS --fail -o /dev/null --data-binary "@$work/all.ndjson" "$url"
t5=$(now)
ch bench "TRUNCATE TABLE qevdrk.metrics" >/dev/null

t2=$(now)
ship "$root" "$url" || fail "ship exited with $?"
t3=$(now)
no_rotated_left "$root" || fail "rotated files left"
[ "$(ch bench "SELECT count() FROM qevdrk.metrics")" = "$total" ] || fail "not every metric arrived"
curl_s=$(calc %.2f "$t1 - $t0")
ship_s=$(calc %.2f "$t3 - $t2")
curl_rate=$(calc %d "$total / ($t1 - $t0)")
one_s=$(calc %.2f "$t5 - $t4")
one_rate=$(calc %d "$total / ($t5 - $t4)")
ship_rate=$(calc %d "$total / ($t3 - $t2)")
echo "ship_rate metrics=$total bytes=$bytes ship_s=$ship_s ship_per_s=$ship_rate curl_s=$curl_s curl_per_s=$curl_rate one_post_s=$one_s one_post_per_s=$one_rate"

echo "== delay from a metric's reply to its row, ship --follow (interval 10 s), no other traffic"
root=$work/delay
tok=$(make_panel "$root")
ship_follow "$root" "$url"
pids+=("$ship_pid")
sleep 1
body='{"id":"delay-1","name":"bench.delay","host":"bench","time":"2026-12-22 13:31:10","value":1}'
reply=$(printf '%s' "$body" | env -i PATH=/usr/bin:/bin QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" \
  REQUEST_METHOD=POST CONTENT_LENGTH=${#body} REMOTE_ADDR=192.0.2.7 \
  HTTP_AUTHORIZATION="Bearer $tok" "${run_as[@]}" "$runner")
t_reply=$(now)
grep -q '"status":"success"' <<<"$reply" || fail "the metric was not stored: $reply"
seen=
for _ in $(seq 1200); do
  if [ "$(ch bench "SELECT count() FROM qevdrk.metrics WHERE id = 'delay-1'")" = 1 ]; then
    seen=$(now)
    break
  fi
  sleep 0.1
done
[ -n "$seen" ] || fail "the metric did not arrive within 120 s"
delay=$(calc %.1f "$seen - $t_reply")
echo "ship_delay seconds=$delay interval=10 age_limit=60"
stop_ship "$ship_pid"

rate_line="| ship: $files rotated files, $total metrics ($((bytes / 1048576)) MiB) into one local ClickHouse | $ship_s s | **$ship_rate metrics/s** | curl, a process and a POST per file: $curl_s s, $curl_rate metrics/s; all in one POST: $one_s s, $one_rate metrics/s |"
delay_line="| delay from the reply to the row visible, \`--follow\` every 10 s, no other traffic | $delay s | | at most 60 s (the age limit) + 10 s (the interval) + the POST |"
doc=$src/docs/shipping.md
if grep -q '<!-- ship bench -->' "$doc"; then
  {
    sed '/<!-- ship bench -->/q' "$doc"
    echo
    echo "Measured $(date -u '+%Y-%m-%d') on $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), ClickHouse $(ch bench 'SELECT version()'):"
    echo
    echo "| what | time | rate | baseline |"
    echo "|---|---|---|---|"
    echo "$rate_line"
    echo "$delay_line"
    echo
    sed -n '/<!-- end ship bench -->/,$p' "$doc"
  } >"$doc.new"
  mv "$doc.new" "$doc"
fi
failed=0
