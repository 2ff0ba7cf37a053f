#!/usr/bin/env bash
# The shipper against a real ClickHouse from Debian, started here with a configuration of its
# own (free ports on 127.0.0.1, a temporary data directory, an unprivileged user):
#   clickhouse_test.sh CASE SOURCE_DIR SPOOL_TOOL RUNNER PLUGIN TOKEN_TOOL
# CASE: load | store-down | refused | credentials | cluster | repeat
set -euo pipefail
case_name=$1 src=$2 spool_tool=$3 runner=$4 plugin=$5 token_tool=$6
source "$src/tests/ship/lib.sh"

# Follow settings that keep the test short: seal and ship five times a second, retry soon.
quick=(--interval 0.2 --max-backoff 0.5 --connect-timeout 2 --timeout 20)
table_sql="(client UInt32, seq UInt64, ip String, pad String) ENGINE = MergeTree ORDER BY (client, seq)"

# expect_exactly_once SERVER TABLE ACKED: the table holds every acknowledged metric exactly
# once and nothing else.
expect_exactly_once() {
  local name=$1 table=$2 acked=$3
  ch "$name" "SELECT client, seq FROM $table ORDER BY client, seq FORMAT TabSeparated" \
    >"$work/stored.tsv"
  sort -n -k1,1 -k2,2 "$acked" >"$work/acked.tsv"
  [ -s "$work/acked.tsv" ] || fail "no metric was acknowledged"
  cmp -s "$work/stored.tsv" "$work/acked.tsv" ||
    fail "$table: $(wc -l <"$work/stored.tsv") rows for $(wc -l <"$work/acked.tsv") acknowledged metrics; first difference: $(diff "$work/acked.tsv" "$work/stored.tsv" | head -5 | tr '\n' ' ')"
}

# Ends a run: the follower stops on SIGTERM, a last `ship --drain` takes the spool file, and
# nothing is left behind.
finish() {
  local root=$1 url=$2
  stop_ship "$ship_pid"
  grep -q 'stopped$' "$root.ship.log" || fail "no 'stopped' line"
  ship "$root" --drain "$url" || fail "ship --drain exited with $?"
  echo "$root: $(grep -c ' shipped ' "$root.ship.log") files shipped, $(grep -c ' failed ' "$root.ship.log") failures"
  no_rotated_left "$root" || fail "rotated files left: $(ls "$root/var/qevdrk_metric")"
  [ ! -e "$root/var/qevdrk_metric/metric.tmp" ] || fail "the spool file was not drained"
}

case $case_name in
  load)
    echo "== under load through lighttpd while ship --follow runs: every metric exactly once"
    clickhouse_config one
    start_clickhouse one
    ch one "CREATE TABLE metrics $table_sql"
    root=$work/panel
    tok=$(make_panel "$root")
    start_lighttpd "$root"
    url=$(insert_url one metrics)
    ship_follow "$root" "${quick[@]}" "$url"
    acked=$work/acked
    : >"$acked"
    loaders=()
    for client in 1 2 3 4 5 6 7 8; do
      load "$web_port" "$tok" "$client" 150 "$acked" &
      loaders+=("$!")
    done
    for pid in "${loaders[@]}"; do reap "$pid"; done
    # The follower takes every file that the saves rotated.
    wait_for 60 no_rotated_left "$root" || fail "the follower left rotated files"
    grep -q ' shipped var/qevdrk_metric/metric_[0-9]* lines=[1-9]' "$root.ship.log" ||
      fail "the follower shipped nothing"
    finish "$root" "$url"
    expect_exactly_once one metrics "$acked"
    echo "$(wc -l <"$acked") metrics acknowledged, each stored once"
    ;;

  store-down)
    echo "== the store stops mid-run: retries, nothing removed, everything after the restart"
    clickhouse_config one
    start_clickhouse one
    ch one "CREATE TABLE metrics $table_sql"
    root=$work/panel
    tok=$(make_panel "$root")
    start_lighttpd "$root"
    url=$(insert_url one metrics)
    ship_follow "$root" "${quick[@]}" "$url"
    acked=$work/acked
    : >"$acked"
    load "$web_port" "$tok" 1 250 "$acked" &
    loader=$!
    wait_for 60 grep -q ' shipped ' "$root.ship.log" || fail "nothing shipped before the stop"
    stop_clickhouse one
    load "$web_port" "$tok" 2 250 "$acked"
    reap "$loader"
    # Rotated files wait while the store is down; the follower retries and removes none.
    wait_for 60 bash -c "[ \$(grep -c ' retry [0-9]* of ' '$root.ship.log') -ge 3 ]" ||
      fail "the follower did not retry"
    ls "$root/var/qevdrk_metric" | grep '^metric_[0-9]' >"$work/waiting" ||
      fail "no rotated file waits while the store is down"
    sleep 1
    for f in $(cat "$work/waiting"); do
      [ -f "$root/var/qevdrk_metric/$f" ] || fail "$f removed while the store was down"
    done
    grep -q 'no reply' "$root.ship.log" || fail "no connection failure logged"
    start_clickhouse one
    wait_for 60 no_rotated_left "$root" || fail "rotated files left after the restart"
    finish "$root" "$url"
    # At least once: a POST cut off by the stop may have been stored before its reply, so
    # repeats are allowed here; no metric is lost and none is unknown.
    ch one "SELECT DISTINCT client, seq FROM metrics ORDER BY client, seq FORMAT TabSeparated" \
      >"$work/stored.tsv"
    sort -n -k1,1 -k2,2 "$acked" >"$work/acked.tsv"
    cmp -s "$work/stored.tsv" "$work/acked.tsv" ||
      fail "stored $(wc -l <"$work/stored.tsv") distinct metrics for $(wc -l <"$work/acked.tsv") acknowledged"
    ;;

  refused)
    echo "== a file the table refuses goes to var/qevdrk_rejected/, the next one is shipped"
    clickhouse_config one
    start_clickhouse one
    # "name" is a Date: a metric whose name is no date does not fit.
    ch one "CREATE TABLE strict (ip String, name Date) ENGINE = MergeTree ORDER BY ip"
    root=$work/panel
    make_panel "$root" >/dev/null
    spool=$root/var/qevdrk_metric
    mkdir -p "$spool"
    header='#METRIC_HEADER:2026-12-22 13:31:10.000 +0000'
    printf '%s\n{"ip":"192.0.2.1","name":"2026-12-21"}\n' "$header" >"$spool/metric_100"
    printf '%s\n{"ip":"192.0.2.2","name":"x"}\n' "$header" >"$spool/metric_200"
    printf '%s\n{"ip":"192.0.2.3","name":"2026-12-22"}\n{"ip":"192.0.2.4","name":"2026-12-23"}\n' \
      "$header" >"$spool/metric_300"
    cp "$spool/metric_200" "$work/refused.copy"
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    url=$(insert_url one strict)
    ship "$root" "$url" || fail "ship exited with $? after a refused file"
    no_rotated_left "$root" || fail "files left: $(ls "$spool")"
    cmp -s "$root/var/qevdrk_rejected/metric_200" "$work/refused.copy" ||
      fail "the refused file is not in var/qevdrk_rejected/ as it was"
    # The shipper knows the table's columns: the line is refused before anything is sent.
    grep -q 'rejected var/qevdrk_metric/metric_200: refused before sending: "name": "x" is no date (Date)' \
      "$root.ship.log" || fail "no rejection line with the column rules' reason"
    [ "$(ch one "SELECT count() FROM strict")" = 3 ] || fail "the sound files did not arrive"

    echo "== deploy/clickhouse/'s table: one partition whatever times the clients send"
    # Six months of client times: a table partitioned by the client's month gets six
    # partitions from one insert (where max_partitions_per_insert_block is known, from 19.x,
    # an insert spanning more than it allows is refused: the fake store's tests halve it);
    # one-node.sql's gets one.
    ch_script one "$src/deploy/clickhouse/one-node.sql"
    ch one "CREATE TABLE qevdrk.by_month AS qevdrk.metrics ENGINE = ReplacingMergeTree PARTITION BY toYYYYMM(time) ORDER BY (name, host, time, id)"
    for month in 01 02 03 04 05 06 01 02 03 04 05 06; do
      printf '{"id":"w-%s-%s","time":"2026-%s-15 10:00:00","name":"wide","host":"web-1","value":1,"ip":"192.0.2.5"}\n' \
        "$month" "$RANDOM" "$month"
    done >"$work/wide.lines"
    # table | partitions wanted
    while read -r table partitions; do
      { echo "$header"; cat "$work/wide.lines"; } >"$spool/metric_400"
      [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
      : >"$root.ship.log"
      ship "$root" "$(insert_url one "$table")" || fail "$table: ship exited with $?"
      no_rotated_left "$root" || fail "$table: files left: $(ls "$spool")"
      [ "$(grep -c ' shipped ' "$root.ship.log")" = 1 ] || fail "$table: not one insert"
      [ "$(ch one "SELECT count(), uniqExact(id) FROM $table FORMAT TabSeparated" | tr '\t' ' ')" = "12 12" ] ||
        fail "$table: $(ch one "SELECT count(), uniqExact(id) FROM $table") rows, ids"
      got=$(ch one "SELECT uniqExact(partition) FROM system.parts WHERE active AND database = 'qevdrk' AND table = '${table#qevdrk.}'")
      [ "$got" = "$partitions" ] || fail "$table: $got partitions, wanted $partitions"
    done <<'TABLES'
qevdrk.by_month 6
qevdrk.metrics 1
TABLES
    ;;

  credentials)
    echo "== a user with a password: the header file; a wrong password is retried, never logged"
    ch_password=$(head -c 18 /dev/urandom | base64 | tr '+/' 'xy')
    clickhouse_config one
    start_clickhouse one
    ch one "CREATE TABLE metrics $table_sql"
    root=$work/panel
    make_panel "$root" >/dev/null
    spool=$root/var/qevdrk_metric
    mkdir -p "$spool"
    printf '#METRIC_HEADER:2026-12-22 13:31:10.000 +0000\n{"client":1,"ip":"192.0.2.1","pad":"","seq":1}\n' \
      >"$spool/metric_100"
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    url=$(insert_url one metrics)
    wrong=wrong-$ch_password
    headers() { # headers FILE PASSWORD
      printf '# ClickHouse user\nX-ClickHouse-User: shipper\nX-ClickHouse-Key: %s\n' "$2" >"$1"
      chmod 600 "$1"
      [ "$(id -u)" -ne 0 ] || chown nobody: "$1"
    }
    headers "$work/wrong.headers" "$wrong"
    headers "$work/right.headers" "$ch_password"

    status=0
    ship "$root" --header-file "$work/wrong.headers" "$url" || status=$?
    [ "$status" = 1 ] || fail "a wrong password: exit status $status, wanted 1"
    [ -f "$spool/metric_100" ] || fail "the file was removed after a refused login"
    grep -q 'failed var/qevdrk_metric/metric_100.*status 401' "$root.ship.log" ||
      fail "no failure line with the status"
    # In --follow the same failure is retried.
    ship_follow "$root" --interval 0.2 --max-backoff 0.2 --header-file "$work/wrong.headers" "$url"
    wait_for 60 grep -q ' retry 3 of var/qevdrk_metric/metric_100 ' "$root.ship.log" ||
      fail "a wrong password is not retried"
    stop_ship "$ship_pid"
    [ -f "$spool/metric_100" ] || fail "the file was removed while the login failed"

    # A header file that others may read is refused before anything is sent.
    cp -p "$work/right.headers" "$work/open.headers"
    chmod 644 "$work/open.headers"
    status=0
    ship "$root" --header-file "$work/open.headers" "$url" || status=$?
    [ "$status" = 2 ] || fail "a header file readable by others: exit status $status, wanted 2"
    grep -q 'open.headers: readable or writable by others' "$root.ship.log" ||
      fail "no word on the open header file"
    # The password on the command line is refused as well.
    status=0
    ship "$root" "$url&password=$ch_password" || status=$?
    [ "$status" = 2 ] || fail "a password in the URL: exit status $status, wanted 2"

    ship "$root" --header-file "$work/right.headers" "$url" || fail "the right password: $?"
    no_rotated_left "$root" || fail "the file was not shipped"
    [ "$(ch one "SELECT count() FROM metrics")" = 1 ] || fail "the metric did not arrive"
    # Neither password appears in anything the shipper wrote.
    if grep -rqF -e "$ch_password" "$root.ship.log" "$root/var"; then
      fail "a password is in the shipper's output"
    fi
    ;;

  cluster)
    echo "== three panels ship into a two-shard cluster (deploy/clickhouse/) through its Distributed table"
    for name in a b; do
      ch_http[$name]=$(free_port)
      ch_tcp[$name]=$(free_port)
    done
    for name in a b; do
      clickhouse_config "$name" "${ch_tcp[a]}" "${ch_tcp[b]}"
      start_clickhouse "$name"
    done
    for name in a b; do ch_script "$name" "$src/deploy/clickhouse/cluster.sql"; done
    acked=$work/acked
    : >"$acked"
    roots=()
    followers=()
    loaders=()
    for i in 1 2 3; do
      root=$work/panel$i
      roots+=("$root")
      tok=$(make_panel "$root")
      start_lighttpd "$root"
      # Panels 1 and 3 ship to server a, panel 2 to server b, as deploy/clickhouse/cluster.sql
      # says: with insert_distributed_sync=1.
      server=$([ "$i" = 2 ] && echo b || echo a)
      url=$(insert_url "$server" qevdrk.metrics "&insert_distributed_sync=1")
      echo "$url" >"$root.url"
      ship_follow "$root" "${quick[@]}" "$url"
      followers+=("$ship_pid")
      load "$web_port" "$tok" "$i" 150 "$acked" &
      loaders+=("$!")
    done
    for pid in "${loaders[@]}"; do reap "$pid"; done
    for i in 0 1 2; do
      root=${roots[$i]}
      wait_for 60 no_rotated_left "$root" || fail "$root: rotated files left"
      ship_pid=${followers[$i]}
      finish "$root" "$(cat "$root.url")"
    done
    tr '\t' - <"$acked" | sort >"$work/acked.ids"
    [ -s "$work/acked.ids" ] || fail "no metric was acknowledged"
    for name in a b; do
      ch "$name" "SELECT id FROM qevdrk.metrics ORDER BY id FORMAT TabSeparated" | sort >"$work/$name.ids"
      cmp -s "$work/$name.ids" "$work/acked.ids" ||
        fail "$name: the Distributed table holds $(wc -l <"$work/$name.ids") rows for $(wc -l <"$work/acked.ids") acknowledged metrics"
      [ "$(ch "$name" "SELECT count() FROM qevdrk.metrics_local")" -gt 0 ] ||
        fail "shard $name holds no rows"
    done
    echo "$(wc -l <"$acked") metrics acknowledged; shards: $(ch a "SELECT count() FROM qevdrk.metrics_local") + $(ch b "SELECT count() FROM qevdrk.metrics_local")"
    ;;

  repeat)
    echo "== deploy/clickhouse/one-node.sql: a file sent twice (at least once) counts once"
    clickhouse_config one
    start_clickhouse one
    ch_script one "$src/deploy/clickhouse/one-node.sql"
    root=$work/panel
    make_panel "$root" >/dev/null
    spool=$root/var/qevdrk_metric
    mkdir -p "$spool"
    {
      echo '#METRIC_HEADER:2026-12-22 13:31:10.000 +0000'
      for n in 1 2 3; do
        echo "{\"host\":\"web-1\",\"id\":\"m$n\",\"ip\":\"192.0.2.1\",\"name\":\"panel.request\",\"other\":true,\"time\":\"2026-12-22 13:31:1$n\",\"value\":$n}"
      done
    } >"$spool/metric_100"
    # The same file again: what a shipper killed between the 2xx and the removal sends.
    cp "$spool/metric_100" "$spool/metric_101"
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    ship "$root" "$(insert_url one qevdrk.metrics)" || fail "ship exited with $?"
    [ "$(ch one "SELECT count() FROM qevdrk.metrics")" = 6 ] || fail "not both copies stored"
    [ "$(ch one "SELECT count() FROM qevdrk.metrics FINAL")" = 3 ] || fail "FINAL does not merge the repeat"
    ch one "OPTIMIZE TABLE qevdrk.metrics FINAL" >/dev/null
    [ "$(ch one "SELECT count() FROM qevdrk.metrics")" = 3 ] || fail "the merge keeps the repeat"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
failed=0
echo "PASS $case_name"
