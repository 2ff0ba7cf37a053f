#!/usr/bin/env bash
# Shipping figures for `make bench` (scripts/bench.sh calls this; it also runs alone):
#   1. the shipping rate: `qevdrk-spool ship` taking rotated files into one local ClickHouse,
#      in metrics/s, side by side with clickhouse-client inserting the same files' lines
#      (`INSERT ... FORMAT JSONEachRow`, a process and an insert per file, and all in one):
#      rotated files as a save makes them (131072 bytes), and files as large as a busy spool's
#      (150000 metrics, 27 MiB) that ship sends in 4 MiB parts;
#   1b. a file of 20,000 metrics clean, with 1 % bad values scattered (refused by the column
#      rules before anything is sent) and with 1 % lines cut short (no whole JSON object: set
#      aside before anything is sent as well): time and POSTs;
#   2. the delay from a metric's reply to its row, with `ship --follow` at its defaults and
#      no other traffic;
#   3. a load run: 8 panel roots, each behind its own lighttpd with its own shipper at its
#      defaults, 1,000,000 metrics into two shards of two replicas with ZooKeeper
#      (deploy/clickhouse/replicated.*): rows, distinct ids, rows per second, the delay from
#      a metric's send to its row (p50, p99).
# ClickHouse and ZooKeeper run on free ports of 127.0.0.1 with their own data directories (as
# "nobody" when run as root) and are stopped by pid. Rewrites the figures in docs/shipping.md
# between its markers.
#   scripts/bench_ship.sh [BUILD_DIR]     (default: $BENCH_BUILD, else build-bench, else build)
# Settings: BENCH_SHIP_FILES (rotated files, default 100), BENCH_SHIP_LINES (metrics per file,
# default 650: a full rotated file of 200-byte metrics), BENCH_SHIP_LOAD (metrics of the load
# run, default 1000000), BENCH_SHIP_PANELS (default 8), BENCH_SHIP_LARGE (metrics per large
# file, default 150000), BENCH_SHIP_BAD (metrics of the file with scattered bad lines, default
# 20000), BENCH_SHIP_DOC (the document to write the figures into, default
# docs/shipping.md; empty: none).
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
load_total=${BENCH_SHIP_LOAD:-1000000}
panels=${BENCH_SHIP_PANELS:-8}
large=${BENCH_SHIP_LARGE:-150000}
bad_lines=${BENCH_SHIP_BAD:-20000}
doc=${BENCH_SHIP_DOC-$src/docs/shipping.md}
for f in "$spool_tool" "$runner" "$plugin" "$token_tool"; do
  [ -x "$f" ] || [ -f "$f" ] || {
    echo "bench_ship: $f is not built" >&2
    exit 1
  }
done
source "$src/tests/ship/lib.sh"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; } # calc FORMAT EXPRESSION

# rotated_files DIR BODIES COUNT LINES: COUNT rotated files of LINES metrics of about 200 bytes
# in DIR, and their bodies (without the header) in BODIES/.
rotated_files() {
  local dir=$1 bodies=$2 count=$3 n=$4 f
  mkdir -p "$dir" "$bodies"
  for f in $(seq "$count"); do
    awk -v f="$f" -v n="$n" 'BEGIN {
      print "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000"
      for (i = 1; i <= n; i++)
        printf "{\"agent\":\"metric-client/1.4.2 (linux; x86_64)\",\"duration_ms\":12.5,\"host\":\"web-01.example.net\",\"id\":\"%d-%d\",\"ip\":\"192.0.2.7\",\"name\":\"panel.request\",\"path\":\"/api/v2/domains/example.net/records/www\",\"status\":200,\"time\":\"2026-12-22 13:31:10\"}\n", f, i
    }' >"$dir/metric_$((1000000 + f))"
    tail -n +2 "$dir/metric_$((1000000 + f))" >"$bodies/$f"
  done
}

count_is() { [ "$(ch "$1" "SELECT count() FROM qevdrk.metrics")" = "$2" ]; }

# rate NAME COUNT LINES: ship and clickhouse-client on the same COUNT files of LINES metrics;
# prints the table row.
rate() {
  local name=$1 count=$2 n=$3 root=$work/rate-$1 total bytes f t0 t1 t2 t3 t4 t5
  make_panel "$root" >/dev/null
  rotated_files "$root/var/qevdrk_metric" "$work/bodies-$name" "$count" "$n"
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
  total=$((count * n))
  bytes=$(cat "$work/bodies-$name"/* | wc -c)
  local client=(clickhouse-client --port "${ch_tcp[bench]}" --input_format_skip_unknown_fields=1
    --query "INSERT INTO qevdrk.metrics FORMAT JSONEachRow")
  t0=$(now)
  for f in $(seq "$count"); do "${client[@]}" <"$work/bodies-$name/$f"; done
  t1=$(now)
  count_is bench "$total" || fail "clickhouse-client: not every metric arrived"
  ch bench "TRUNCATE TABLE qevdrk.metrics" >/dev/null
  t2=$(now)
  cat "$work/bodies-$name"/* | "${client[@]}"
  t3=$(now)
  count_is bench "$total" || fail "clickhouse-client, one insert: not every metric arrived"
  ch bench "TRUNCATE TABLE qevdrk.metrics" >/dev/null
  t4=$(now)
  ship "$root" "$url" || fail "ship exited with $?"
  t5=$(now)
  no_rotated_left "$root" || fail "rotated files left"
  count_is bench "$total" || fail "ship: not every metric arrived"
  ch bench "TRUNCATE TABLE qevdrk.metrics" >/dev/null
  local posts
  posts=$(grep -c ' shipped ' "$root.ship.log")
  echo "ship_rate name=$name metrics=$total bytes=$bytes posts=$posts ship_s=$(calc %.2f "$t5 - $t4") client_per_file_s=$(calc %.2f "$t1 - $t0") client_one_s=$(calc %.2f "$t3 - $t2")" >&2
  echo "| ship: $count rotated files of $n metrics ($((bytes / 1048576)) MiB), $posts POSTs, into one local ClickHouse | $(calc %.2f "$t5 - $t4") s | **$(calc %d "$total / ($t5 - $t4)") metrics/s** | clickhouse-client, a process and an insert per file: $(calc %.2f "$t1 - $t0") s, $(calc %d "$total / ($t1 - $t0)") metrics/s (ship $(calc %.2f "($t1 - $t0) / ($t5 - $t4)")x of it); one insert of all: $(calc %.2f "$t3 - $t2") s, $(calc %d "$total / ($t3 - $t2)") metrics/s |"
}

echo "== 1. shipping rate into one local ClickHouse, beside clickhouse-client on the same files"
clickhouse_config bench
start_clickhouse bench
ch_script bench "$src/deploy/clickhouse/one-node.sql"
url=$(insert_url bench qevdrk.metrics)
rate_small=$(rate small "$files" "$lines")
echo "$rate_small"
rate_large=$(rate large 4 "$large")
echo "$rate_large"

echo "== 1b. scattered bad lines: a file of $bad_lines metrics clean, with 1 % bad values, with 1 % lines cut short"
# bad_file PATH KIND: one rotated file of $bad_lines metrics; KIND clean, value (every 100th
# line's value "zz", which the column rules refuse before sending) or cut (every 100th line
# cut short, no whole JSON object, which the shipper sets aside before sending too).
bad_file() {
  awk -v n="$bad_lines" -v kind="$2" 'BEGIN {
    print "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000"
    for (i = 1; i <= n; i++) {
      bad = i % 100 == 50
      if (bad && kind == "cut") { printf "{\"host\":\"web-01\",\"id\":\"b-%d\"\n", i; continue }
      printf "{\"agent\":\"metric-client/1.4.2 (linux; x86_64)\",\"host\":\"web-01.example.net\",\"id\":\"b-%d\",\"ip\":\"192.0.2.7\",\"name\":\"panel.request\",\"path\":\"/api/v2/records/www\",\"status\":200,\"time\":\"2026-12-22 13:31:10\",\"value\":%s}\n", i, bad && kind == "value" ? "\"zz\"" : "12.5"
    }
  }' >"$1"
}
# posts LOG: the POSTs a shipper's log tells of: each logs one line (shipped, failed, split in
# halves, or a line set aside with the store's answer); a line the rules refuse costs none.
posts() { grep -cE ' shipped | failed | two halves|rejected .*: status ' "$1" || true; }
bad_rows=()
for kind in clean value cut; do
  best=
  for run in 1 2 3; do
    root=$work/bad-$kind-$run
    make_panel "$root" >/dev/null
    mkdir -p "$root/var/qevdrk_metric"
    bad_file "$root/var/qevdrk_metric/metric_1000001" "$kind"
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    ch bench "TRUNCATE TABLE qevdrk.metrics" >/dev/null
    t0=$(now)
    ship "$root" "$url" || fail "ship exited with $? on the $kind file"
    t1=$(now)
    no_rotated_left "$root" || fail "the $kind file was left"
    s=$(calc %.3f "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc %d "$s < $best")" = 1 ]; then best=$s; fi
  done
  count=$(posts "$root.ship.log")
  stored=$(ch bench "SELECT count() FROM qevdrk.metrics")
  eval "bad_${kind}_s=$best bad_${kind}_posts=$count"
  echo "ship_bad kind=$kind metrics=$bad_lines stored=$stored posts=$count best_s=$best" >&2
done
bad_line="| scattered bad lines: a file of $bad_lines metrics (the best of 3 runs) | clean $bad_clean_s s, $bad_clean_posts POSTs | 1 % bad values (refused before sending): $bad_value_s s ($(calc %.2f "$bad_value_s / $bad_clean_s")x), $bad_value_posts POSTs ($(calc %.2f "$bad_value_posts / $bad_clean_posts")x) | 1 % lines cut short (set aside before sending): $bad_cut_s s ($(calc %.2f "$bad_cut_s / $bad_clean_s")x), $bad_cut_posts POSTs ($(calc %.2f "$bad_cut_posts / $bad_clean_posts")x) |"
echo "$bad_line"

echo "== 2. delay from a metric's reply to its row, ship --follow at its defaults, no other traffic"
root=$work/delay
tok=$(make_panel "$root")
ship_follow "$root" "$url"
pids+=("$ship_pid")
delays=()
for run in 1 2 3; do
  sleep "$(calc %.1f "$RANDOM % 50 / 10")"
  body="{\"id\":\"delay-$run\",\"name\":\"bench.delay\",\"host\":\"bench\",\"time\":\"2026-12-22 13:31:10\",\"value\":1}"
  reply=$(printf '%s' "$body" | env -i PATH=/usr/bin:/bin QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" \
    REQUEST_METHOD=POST CONTENT_LENGTH=${#body} REMOTE_ADDR=192.0.2.7 \
    HTTP_AUTHORIZATION="Bearer $tok" "${run_as[@]}" "$runner")
  t_reply=$(now)
  grep -q '"status":"success"' <<<"$reply" || fail "the metric was not stored: $reply"
  seen=
  for _ in $(seq 1200); do
    if [ "$(ch bench "SELECT count() FROM qevdrk.metrics WHERE id = 'delay-$run'")" = 1 ]; then
      seen=$(now)
      break
    fi
    sleep 0.1
  done
  [ -n "$seen" ] || fail "the metric did not arrive within 120 s"
  delays+=("$(calc %.1f "$seen - $t_reply")")
done
echo "ship_delay seconds=${delays[*]} interval=5 max_delay=10"
stop_ship "$ship_pid"
stop_clickhouse bench

echo "== 3. load: $panels panel roots with their own shippers, $load_total metrics, two shards of two replicas"
servers=(a1 a2 b1 b2)
start_replicated "${servers[@]}"
# The layout's tables with the load's send time, and in the shards the moment each row was
# inserted (a MATERIALIZED column, which the Distributed table must not have: it would send it).
sed 's/^    ip String$/    ip String,\n    sent UInt64/' "$src/deploy/clickhouse/replicated.sql" \
  >"$work/replicated-bench.sql"
grep -q 'sent UInt64' "$work/replicated-bench.sql" || fail "cannot add the bench column"
for name in "${servers[@]}"; do ch_script "$name" "$work/replicated-bench.sql"; done
# A replicated ALTER reaches the other replica of its shard through ZooKeeper.
for name in a1 b1; do
  ch "$name" "ALTER TABLE qevdrk.metrics_local ADD COLUMN arrived DateTime MATERIALIZED now()" >/dev/null
done
per_panel=$((load_total / panels))
roots=()
followers=()
loaders=()
t_start=$(now)
for p in $(seq "$panels"); do
  root=$work/load$p
  roots+=("$root")
  tok=$(make_panel "$root")
  start_lighttpd "$root"
  server=${servers[$(((p - 1) % 4))]}
  ship_follow "$root" "$(insert_url "$server" qevdrk.metrics "&insert_distributed_sync=1")"
  followers+=("$ship_pid")
  python3 "$src/bench/ship_load.py" "$web_port" "$tok" "$p" "$per_panel" 100 2 "$root.load" &
  loaders+=("$!")
done
for pid in "${loaders[@]}"; do reap "$pid" || fail "a load client failed"; done
t_loaded=$(now)
acked=0
for root in "${roots[@]}"; do acked=$((acked + $(sed -n 's/^acked=\([0-9]*\) .*/\1/p' "$root.load"))); done
resent=0
for root in "${roots[@]}"; do resent=$((resent + $(sed -n 's/.* resent=\([0-9]*\) .*/\1/p' "$root.load"))); done
all_in() { [ "$(ch a1 "SELECT count() FROM qevdrk.metrics")" -ge "$acked" ]; }
wait_for 600 all_in || fail "not every acknowledged metric arrived within 600 s"
t_rows=$(now)
for pid in "${followers[@]}"; do stop_ship "$pid"; done
for name in "${servers[@]}"; do ch "$name" "SYSTEM SYNC REPLICA qevdrk.metrics_local" >/dev/null; done
read -r rows ids <<<"$(ch a1 "SELECT count(), uniqExact(id) FROM qevdrk.metrics FORMAT TabSeparated")"
delay="toInt64(toUnixTimestamp(arrived)) - toInt64(intDiv(sent, 1000))"
read -r p50 p99 worst <<<"$(ch a1 "SELECT quantileExact(0.5)($delay), quantileExact(0.99)($delay), max($delay) FROM cluster('qevdrk_replicated', qevdrk, metrics_local) FORMAT TabSeparated")"
shipped=0 failures=0
for root in "${roots[@]}"; do
  shipped=$((shipped + $(grep -c ' shipped ' "$root.ship.log")))
  failures=$((failures + $(grep -c ' failed ' "$root.ship.log" || true)))
done
echo "ship_load panels=$panels acked=$acked resent=$resent rows=$rows distinct=$ids load_s=$(calc %.1f "$t_loaded - $t_start") rows_s=$(calc %.1f "$t_rows - $t_start") posts=$shipped failures=$failures delay_p50=$p50 delay_p99=$p99 delay_max=$worst"
[ "$rows" = "$acked" ] && [ "$ids" = "$acked" ] || fail "rows $rows, distinct ids $ids for $acked acknowledged metrics"

delay_line="| delay from the reply to the row visible, \`--follow\` at its defaults (a pass every 5 s, \`--max-delay 10\`), no other traffic, 3 runs | ${delays[*]} s | | at most 10 s (\`--max-delay\`) + 5 s (the interval) + the POST |"
load_line="| load: $panels panel roots (lighttpd, the CGI path, batches of 100), each with its own shipper at its defaults, into two shards of two replicas | $(calc %.1f "$t_rows - $t_start") s to the last row ($(calc %.1f "$t_loaded - $t_start") s of load) | **$(calc %d "$acked / ($t_rows - $t_start)") rows/s** | $acked metrics acknowledged: $rows rows, $ids distinct ids; $shipped POSTs, $failures failed; delay from the send to the row p50 $p50 s, p99 $p99 s, max $worst s (whole seconds) |"
if [ -n "$doc" ] && grep -q '<!-- ship bench -->' "$doc"; then
  {
    sed '/<!-- ship bench -->/q' "$doc"
    echo
    echo "Measured $(date -u '+%Y-%m-%d') on $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), ClickHouse $(ch a1 'SELECT version()'), ZooKeeper $(dpkg-query -W -f='${Version}' zookeeper 2>/dev/null || echo '?'):"
    echo
    echo "| what | time | rate | beside |"
    echo "|---|---|---|---|"
    echo "$rate_small"
    echo "$rate_large"
    echo "$bad_line"
    echo "$delay_line"
    echo "$load_line"
    echo
    sed -n '/<!-- end ship bench -->/,$p' "$doc"
  } >"$doc.new"
  mv "$doc.new" "$doc"
fi
failed=0
