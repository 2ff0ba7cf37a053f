#!/usr/bin/env bash
# The shipper into the replicated layouts of deploy/clickhouse/, with Debian's ClickHouse and
# ZooKeeper started here on free ports of 127.0.0.1 (their own data directories, an
# unprivileged user) and stopped by pid:
#   replicated_test.sh CASE SOURCE_DIR SPOOL_TOOL RUNNER PLUGIN TOKEN_TOOL
# CASE:
#   lost-reply  two shards of two replicas (replicated.xml, replicated.sql): a shipper killed
#               after the store's 2xx and before it could note it sends that part again; the
#               Distributed table counts every metric once, a plain MergeTree twice
#   shard-down  the same cluster with a replica down (its shard's other replica takes the rows,
#               and it catches up), then a whole shard down while shipping: nothing lost,
#               nothing doubled after it returns
#   one-node    one server with one replica (one-node-replicated.xml and .sql): a bad line among
#               300 good ones is set aside alone, the good ones stored once, also when the
#               same file comes again; --max-delay brings a metric without a rotation
set -euo pipefail
case_name=$1 src=$2 spool_tool=$3 runner=$4 plugin=$5 token_tool=$6
source "$src/tests/ship/lib.sh"

quick=(--interval 0.2 --max-backoff 0.5 --connect-timeout 2 --timeout 20)
header='#METRIC_HEADER:2026-12-22 13:31:10.000 +0000'
servers=(a1 a2 b1 b2)  # shard 01: a1, a2; shard 02: b1, b2

# metrics_file PATH FROM TO [BAD]: a rotated file with the metrics FROM..TO (ids "m-N", as the
# tables of deploy/clickhouse/ want them), metric BAD's value no number.
metrics_file() {
  local path=$1 from=$2 to=$3 bad=${4:-0}
  awk -v from="$from" -v to="$to" -v bad="$bad" -v header="$header" 'BEGIN {
    print header
    for (n = from; n <= to; n++) {
      value = n == bad ? "\"not-a-number\"" : n
      printf "{\"host\":\"web-%d\",\"id\":\"m-%d\",\"ip\":\"192.0.2.7\",\"name\":\"panel.request\",\"path\":\"/api/v2/records/%d\",\"status\":200,\"time\":\"2026-12-22 13:31:10\",\"value\":%s}\n", n % 7, n, n, value
    }
  }' >"$path"
}

# The ZooKeeper server and the four ClickHouse servers of replicated.xml, with its tables.
start_cluster() {
  local name
  start_replicated "${servers[@]}"
  for name in "${servers[@]}"; do ch_script "$name" "$src/deploy/clickhouse/replicated.sql"; done
}

# counts SERVER TABLE: "rows distinct-ids" of TABLE as server SERVER reads it, once every
# replica has every part that any replica has.
counts() {
  local name
  for name in "${servers[@]}"; do
    [ -z "${ch_pid[$name]:-}" ] || ch "$name" "SYSTEM SYNC REPLICA qevdrk.metrics_local" >/dev/null
  done
  ch "$1" "SELECT count(), uniqExact(id) FROM $2 FORMAT TabSeparated" | tr '\t' ' '
}

case $case_name in
  lost-reply)
    echo "== a reply lost after the 2xx: the part comes again, and the replicated tables drop it"
    start_cluster
    # The control: the same rows into a plain MergeTree, which keeps what comes twice.
    ch a1 "CREATE TABLE qevdrk.control AS qevdrk.metrics_local ENGINE = MergeTree PARTITION BY toYYYYMM(time) ORDER BY (name, host, time, id)"
    # table | URL
    while IFS='|' read -r table extra; do
      root=$work/panel-${table#qevdrk.}
      make_panel "$root" >/dev/null
      spool=$root/var/qevdrk_metric
      mkdir -p "$spool"
      for f in 1 2 3; do metrics_file "$spool/metric_$((100 + f))" $((f * 1000 + 1)) $((f * 1000 + 400)); done
      [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
      proxy=$work/proxy-${table#qevdrk.}
      mkdir -p "$proxy"
      python3 "$src/tests/ship/kill_proxy.py" "$proxy" "${ch_http[a1]}" 2>>"$proxy/proxy.err" &
      pids+=("$!")
      wait_for 30 test -s "$proxy/port" || fail "the proxy did not start"
      direct=$(insert_url a1 "$table" "$extra")
      via_proxy=${direct/:${ch_http[a1]}\//:$(cat "$proxy/port")/}
      # Parts of at most 24 KiB: three per file (157, 157 and 86 lines). The first two POSTs are
      # the shipper's DESCRIBE TABLE and its question about defaults; the 8th is the last part
      # of the second file: the store has it, the shipper dies before it notes it, and before
      # the removal.
      "${run_as[@]}" "$spool_tool" ship --max-post-bytes 24K "$via_proxy" "$root" 2>>"$root.ship.log" &
      shipper=$!
      echo "8 $shipper" >"$proxy/kill"
      status=0
      wait "$shipper" || status=$?
      [ -e "$proxy/killed" ] && [ "$status" = 137 ] || fail "$table: the shipper was not killed ($status)"
      [ "$(grep -c ' shipped ' "$root.ship.log")" = 5 ] || fail "$table: $(grep -c ' shipped ' "$root.ship.log") parts noted before the kill"
      [ -f "$spool/metric_102" ] || fail "$table: the file of the lost reply was removed"
      ship "$root" --max-post-bytes 24K "$direct" || fail "$table: the restarted shipper exited with $?"
      no_rotated_left "$root" || fail "$table: files left"
      # After the restart the part of the lost reply is the only one of its file sent again.
      [ "$(grep -c ' shipped var/qevdrk_metric/metric_102 part ' "$root.ship.log")" = 3 ] &&
        [ "$(grep -c ' shipped ' "$root.ship.log")" = 9 ] ||
        fail "$table: not only the part of the lost reply was sent again: $(grep ' shipped ' "$root.ship.log")"
      echo "$table: $(counts a1 "$table") (rows, distinct ids) for 1200 metrics; $(grep -c ' shipped ' "$root.ship.log") parts shipped in all"
    done <<CASES
qevdrk.metrics|&insert_distributed_sync=1
qevdrk.control|
CASES
    for name in a1 b2; do
      [ "$(counts "$name" qevdrk.metrics)" = "1200 1200" ] ||
        fail "the Distributed table as $name reads it: $(counts "$name" qevdrk.metrics) (rows, distinct ids), wanted 1200 1200"
    done
    read -r rows ids <<<"$(counts a1 qevdrk.control)"
    [ "$ids" = 1200 ] && [ "$rows" -gt 1200 ] ||
      fail "the control holds $rows rows of $ids metrics: the resent part should be there twice"
    # Both shards hold rows, each on both of its replicas.
    for name in "${servers[@]}"; do
      [ "$(ch "$name" "SELECT count() FROM qevdrk.metrics_local")" -gt 0 ] || fail "$name holds no rows"
    done
    [ "$(ch a1 "SELECT count() FROM qevdrk.metrics_local")" = "$(ch a2 "SELECT count() FROM qevdrk.metrics_local")" ] ||
      fail "the replicas of shard 01 differ"
    ;;

  shard-down)
    echo "== a replica down: its shard's other replica takes the rows, and the first catches up"
    start_cluster
    root=$work/panel
    make_panel "$root" >/dev/null
    spool=$root/var/qevdrk_metric
    mkdir -p "$spool"
    for f in 1 2; do metrics_file "$spool/metric_$((100 + f))" $((f * 1000 + 1)) $((f * 1000 + 400)); done
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    url=$(insert_url a1 qevdrk.metrics "&insert_distributed_sync=1")
    stop_clickhouse b1
    ship "$root" "$url" || fail "ship exited with $? with one replica of a shard down"
    no_rotated_left "$root" || fail "files left with one replica down"

    echo "== the whole shard down while shipping: retried until it is back, nothing lost, nothing doubled"
    for f in 3 4; do metrics_file "$spool/metric_$((100 + f))" $((f * 1000 + 1)) $((f * 1000 + 400)); done
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    stop_clickhouse b2
    ship_follow "$root" "${quick[@]}" "$url"
    wait_for 60 grep -q ' retry 3 of var/qevdrk_metric/metric_103 ' "$root.ship.log" ||
      fail "no retries while the shard is down"
    # Whatever shard 01 has of the failed POSTs must not count twice.
    echo "while shard 02 was down, shard 01 held $(ch a1 "SELECT count() FROM qevdrk.metrics_local") rows"
    [ "$(rotated_left "$root")" = 2 ] || fail "a file was removed while a shard was down"
    start_clickhouse b1 b2
    wait_for 90 no_rotated_left "$root" || fail "files left after the shard returned"
    stop_ship "$ship_pid"
    for name in a1 b1; do
      [ "$(counts "$name" qevdrk.metrics)" = "1600 1600" ] ||
        fail "as $name reads it: $(counts "$name" qevdrk.metrics) (rows, distinct ids), wanted 1600 1600"
    done
    for pair in "a1 a2" "b1 b2"; do
      read -r one two <<<"$pair"
      [ "$(ch "$one" "SELECT count() FROM qevdrk.metrics_local")" = "$(ch "$two" "SELECT count() FROM qevdrk.metrics_local")" ] ||
        fail "the replicas $pair differ"
    done
    local_rows=$(($(ch a2 "SELECT count() FROM qevdrk.metrics_local") + $(ch b1 "SELECT count() FROM qevdrk.metrics_local")))
    [ "$local_rows" = 1600 ] || fail "the shards hold $local_rows rows"
    echo "$(grep -c ' failed ' "$root.ship.log") failures, then every metric once: $(counts a1 qevdrk.metrics)"
    ;;

  one-node)
    echo "== one replica: a bad line among 300 good ones, then a good file, then the same file again"
    start_zookeeper
    clickhouse_config one
    ch_layout one one-node-replicated.xml --zookeeper "127.0.0.1:$zk_port"
    ch_layout one macros.xml --macro shard=01 --macro replica=one
    start_clickhouse one
    ch_script one "$src/deploy/clickhouse/one-node-replicated.sql"
    root=$work/panel
    tok=$(make_panel "$root")
    spool=$root/var/qevdrk_metric
    mkdir -p "$spool"
    metrics_file "$work/with-bad" 1 301 150
    cp "$work/with-bad" "$spool/metric_100"
    metrics_file "$spool/metric_200" 1001 1050
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    url=$(insert_url one qevdrk.metrics)
    ship_follow "$root" "${quick[@]}" "$url"
    wait_for 60 no_rotated_left "$root" || fail "files left: $(ls "$spool")"
    [ "$(ch one "SELECT count(), uniqExact(id) FROM qevdrk.metrics FORMAT TabSeparated")" = $'350\t350' ] ||
      fail "stored: $(ch one "SELECT count(), uniqExact(id) FROM qevdrk.metrics FORMAT TabSeparated")"
    [ "$(ch one "SELECT count() FROM qevdrk.metrics WHERE id = 'm-150'")" = 0 ] || fail "the bad line was stored"
    rejected=$root/var/qevdrk_rejected
    [ "$(cat "$rejected/metric_100")" = "$(head -1 "$work/with-bad")"$'\n'"$(grep -F '"m-150"' "$work/with-bad")" ] ||
      fail "rejected: $(cat "$rejected/metric_100")"
    # The shipper knows the table's columns: the bad line is set aside before anything is sent,
    # and left out of its part the same way on every try.
    grep -q '^var/qevdrk_metric/metric_100:151: refused before sending: "value": "not-a-number" is no number (Float64)$' \
      "$rejected/metric_100.why" || fail "why: $(cat "$rejected/metric_100.why")"
    grep -q "rejected var/qevdrk_metric/metric_100: refused before sending: .*; line 151 kept in var/qevdrk_rejected/metric_100$" \
      "$root.ship.log" || fail "no rejection line"
    # The same file once more, as after a crash before its removal: byte for byte the same
    # parts, which the table drops.
    cp "$work/with-bad" "$spool/metric_300"
    [ "$(id -u)" -ne 0 ] || chown nobody: "$spool/metric_300"
    wait_for 60 no_rotated_left "$root" || fail "the repeated file was left"
    [ "$(ch one "SELECT count(), uniqExact(id) FROM qevdrk.metrics FORMAT TabSeparated")" = $'350\t350' ] ||
      fail "after the repeat: $(ch one "SELECT count(), uniqExact(id) FROM qevdrk.metrics FORMAT TabSeparated")"
    [ -f "$rejected/metric_300" ] || fail "the repeated bad line was not set aside"
    stop_ship "$ship_pid"
    echo "$(grep -c ' shipped ' "$root.ship.log") parts stored, $(grep -c ' rejected ' "$root.ship.log") lines set aside"

    echo "== --max-delay 2: a metric reaches ClickHouse long before its spool file is due"
    ship_follow "$root" --interval 1 --max-delay 2 "$url"
    sleep 1
    body='{"host":"web-1","id":"delay-1","name":"ship.delay","time":"2026-12-22 13:31:10","value":1}'
    reply=$(printf '%s' "$body" | env -i PATH=/usr/bin:/bin QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" \
      REQUEST_METHOD=POST CONTENT_LENGTH=${#body} REMOTE_ADDR=192.0.2.7 \
      HTTP_AUTHORIZATION="Bearer $tok" "${run_as[@]}" "$runner")
    sent=$(date +%s.%N)
    grep -q '"status":"success"' <<<"$reply" || fail "the metric was not stored: $reply"
    arrived() { [ "$(ch one "SELECT count() FROM qevdrk.metrics WHERE id = 'delay-1'")" = 1 ]; }
    # Without --max-delay the spool file would wait for its age limit, 60 s.
    wait_for 30 arrived || fail "the metric did not arrive within 30 s"
    echo "the metric arrived $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $sent }") s after its reply (--max-delay 2, --interval 1)"
    stop_ship "$ship_pid"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
failed=0
echo "PASS $case_name"
