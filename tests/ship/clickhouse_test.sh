#!/usr/bin/env bash
# The shipper against a real ClickHouse from Debian, started here with a configuration of its
# own (free ports on 127.0.0.1, a temporary data directory, an unprivileged user):
#   clickhouse_test.sh CASE SOURCE_DIR SPOOL_TOOL RUNNER PLUGIN TOKEN_TOOL
# CASE: load | store-down | refused | credentials | cluster | repeat | clients | schema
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

  clients)
    echo "== collectd and syslog-ng with deploy/clients/ through lighttpd and the tables' schemas, shipped into deploy/clickhouse/'s tables"
    for program in collectd syslog-ng; do
      command -v "$program" >/dev/null || fail "$program is not installed (scripts/deps.sh test)"
    done
    unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
    clickhouse_config one
    start_clickhouse one
    ch_script one "$src/deploy/clickhouse/collectd.sql"
    ch_script one "$src/deploy/clickhouse/syslog-ng.sql"
    # One panel root per client, as each table takes one panel root's spool, each with its
    # table's schema at the endpoint: the plug-in must refuse nothing that these clients send.
    declare -A port token
    for client in collectd syslog-ng; do
      token[$client]=$(make_panel "$work/$client")
      table=qevdrk.collectd
      [ "$client" = syslog-ng ] && table=qevdrk.syslog
      "$spool_tool" schema "$(insert_url one "$table")" "$work/$client" >/dev/null ||
        fail "$client: qevdrk-spool schema exited with $?"
      start_lighttpd "$work/$client"
      port[$client]=$web_port
    done
    # deploy/clients/FILE with the test's URL and token.
    client_conf() { # client_conf CLIENT FILE
      sed -e "s|https://metrics.example.net/metric|http://127.0.0.1:${port[$1]}/metric|" \
        -e "s|Bearer TOKEN|Bearer ${token[$1]}|" "$src/deploy/clients/$2"
    }

    # collectd: the load, memory and CPU plug-ins twice a second (the CPU's derives are null
    # at their first reading), posted at least once a second.
    dir=$work/collectd-client
    mkdir -p "$dir"
    client_conf collectd collectd.conf | sed 's/FlushInterval 10/FlushInterval 1/' >"$dir/qevdrk.conf"
    cat >"$dir/collectd.conf" <<CONF
Hostname "collectd-test"
FQDNLookup false
BaseDir "$dir"
PIDFile "$dir/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 0.5
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "$dir/collectd.log"
</Plugin>
LoadPlugin load
LoadPlugin memory
LoadPlugin cpu
Include "$dir/qevdrk.conf"
CONF
    touch "$dir/collectd.log"
    collectd -f -C "$dir/collectd.conf" >>"$dir/collectd.log" 2>&1 &
    collectd_pid=$!
    pids+=("$collectd_pid")

    # syslog-ng: messages of a file as its system source would have them, RFC 3164 lines with
    # and without a pid, quotes, a backslash and non-ASCII text, in batches.
    dir=$work/syslog-ng-client
    mkdir -p "$dir"
    client_conf syslog-ng syslog-ng.conf | sed 's/batch-timeout(1000)/batch-timeout(200)/' \
      >"$dir/qevdrk.conf"
    {
      echo "<38>Dec 31 23:59:53 web-1 sshd[812]: Accepted publickey for alice from 192.0.2.7"
      echo "<30>Dec 31 23:59:53 web-1 cron: (root) CMD (run-parts /etc/cron.hourly)"
      echo '<11>Dec 31 23:59:54 web-2 app[77]: said "no" to C:\temp, 3 × in Zürich'
      for n in $(seq 200); do echo "<14>Dec 31 23:59:55 web-2 batch[9]: line $n"; done
    } >"$dir/messages"
    cat >"$dir/syslog-ng.conf" <<CONF
@version: 3.38
source s_src { file("$dir/messages" follow-freq(0.1)); };
@include "$dir/qevdrk.conf"
CONF
    syslog-ng -F -e -f "$dir/syslog-ng.conf" --control="$dir/syslog-ng.ctl" \
      --persist-file="$dir/syslog-ng.persist" --pidfile="$dir/syslog-ng.pid" \
      >"$dir/syslog-ng.log" 2>&1 &
    syslog_pid=$!
    pids+=("$syslog_pid")
    syslog_written() { # how many messages syslog-ng's http() destination has written
      syslog-ng-ctl stats --control="$work/syslog-ng-client/syslog-ng.ctl" 2>/dev/null |
        awk -F';' '$1 == "dst.http" && $5 == "written" { n += $6 } END { print n + 0 }'
    }
    spool_lines() { # spool_lines ROOT: the metric lines of ROOT's spool
      cat "$1"/var/qevdrk_metric/metric.tmp "$1"/var/qevdrk_metric/metric_[0-9]* 2>/dev/null |
        grep -v '^#' || true
    }
    # collectd's twentieth CPU value stored; each of syslog-ng's messages written.
    wait_for 60 eval '[ "$(spool_lines "$work/collectd" | grep -c "\"plugin\":\"cpu\"")" -ge 20 ]' ||
      fail "collectd stored too few CPU values: $(cat "$work/collectd-client/collectd.log")"
    wait_for 60 eval '[ "$(syslog_written)" = 203 ]' ||
      fail "syslog-ng has written $(syslog_written) of its 203 messages"
    for pid in "$collectd_pid" "$syslog_pid"; do
      kill -TERM "$pid"
      reap "$pid" || true
    done
    ! grep -F 'write_http plugin:' "$work/collectd-client/collectd.log" | grep -qF 'Error' ||
      fail "collectd logged an HTTP error: $(cat "$work/collectd-client/collectd.log")"

    # Each spool shipped into its table: every line lands, none is set aside, as sent.
    for client in collectd syslog-ng; do
      root=$work/$client
      spool_lines "$root" >"$work/$client.lines"
      table=qevdrk.collectd
      [ "$client" = syslog-ng ] && table=qevdrk.syslog
      ship "$root" --drain "$(insert_url one "$table")" || fail "$client: ship exited with $?"
      no_rotated_left "$root" || fail "$client: files left: $(ls "$root/var/qevdrk_metric")"
      [ -z "$(ls -A "$root/var/qevdrk_rejected" 2>/dev/null)" ] ||
        fail "$client: lines set aside: $(cat "$root"/var/qevdrk_rejected/*.why)"
      ch one "SELECT * FROM $table FORMAT JSONEachRow" >"$work/$client.rows"
      python3 - "$client" "$work/$client.lines" "$work/$client.rows" <<'PY' || fail "$client: the rows are not the lines sent"
import datetime, json, math, sys
client, lines, rows = sys.argv[1:]
lines = [json.loads(l) for l in open(lines)]
rows = [json.loads(r) for r in open(rows)]
# ClickHouse's DateTime as JSONEachRow shows it: the server's local time.
def seconds(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").timestamp())
def iso(text):
    return int(datetime.datetime.fromisoformat(text).timestamp())
def value(v):
    return None if v is None or (isinstance(v, float) and math.isnan(v)) else float(v)
if client == "collectd":
    keys = ("host", "plugin", "plugin_instance", "type", "type_instance", "dsnames", "dstypes")
    sent = sorted((*(json.dumps(l[k]) for k in keys), int(math.floor(l["time"])),
                   json.dumps([value(v) for v in l["values"]]), l["interval"]) for l in lines)
    got = sorted((*(json.dumps(r[k]) for k in keys), seconds(r["time"]),
                  json.dumps([value(v) for v in r["values"]]), r["interval"]) for r in rows)
    nulls = sum(1 for l in lines if None in l["values"])
else:
    keys = ("HOST", "PROGRAM", "PID", "PRIORITY", "FACILITY", "MESSAGE", "ip")
    sent = sorted((*(l.get(k, "") for k in keys), iso(l["ISODATE"])) for l in lines)
    got = sorted((*(r[k] for k in keys), seconds(r["ISODATE"])) for r in rows)
    nulls = 0
ids = {r["id"] for r in rows}
print("%s: %d lines sent, %d rows, %d distinct ids, %d lines with a null value"
      % (client, len(lines), len(rows), len(ids), nulls))
if sent != got:
    missing = [s for s in sent if s not in got][:3]
    extra = [g for g in got if g not in sent][:3]
    sys.exit("not stored as sent; sent, not stored: %s; stored, not sent: %s" % (missing, extra))
if len(ids) != len(rows) or "" in ids:
    sys.exit("ids are missing or shared")
PY
    done
    [ "$(ch one "SELECT count() FROM qevdrk.collectd WHERE arrayExists(v -> isNull(v), values)")" -gt 0 ] ||
      fail "no null value of a first reading stored as NULL"
    ;;

  schema)
    echo "== qevdrk-spool schema: the table's columns at the endpoint, and what the plug-in then refuses"
    clickhouse_config one
    start_clickhouse one
    ch_script one "$src/deploy/clickhouse/one-node.sql"
    ch one "ALTER TABLE qevdrk.metrics ADD COLUMN day Date MATERIALIZED toDate(time)" >/dev/null
    root=$work/panel
    tok=$(make_panel "$root")
    start_lighttpd "$root"
    url=$(insert_url one qevdrk.metrics)
    file=$root/etc/qevdrk_schema.json
    "$spool_tool" schema "$url" "$root" >"$work/schema.out" 2>&1 || fail "schema: $(cat "$work/schema.out")"
    grep -qx 'etc/qevdrk_schema.json: the 9 columns of qevdrk.metrics' "$work/schema.out" ||
      fail "schema said: $(cat "$work/schema.out")"
    [ "$(stat -c '%u %g %a' "$file")" = "0 0 644" ] || fail "the file is $(stat -c '%u %g %a' "$file")"
    ch one "DESCRIBE TABLE qevdrk.metrics FORMAT TSV" | cut -f1-3 >"$work/described"
    python3 -c '
import json, sys
for c in json.load(open(sys.argv[1]))["columns"]:
    print("%s\t%s\t%s" % (c["name"], c["type"], c.get("default_type", "")))' "$file" >"$work/written"
    cmp -s "$work/described" "$work/written" ||
      fail "the file's columns are not the table's: $(diff "$work/described" "$work/written")"
    cp -p "$file" "$work/schema.kept"

    # The URLs that name the table, and those that do not: name | URL | exit status
    port=${ch_http[one]}
    while IFS='|' read -r name given status; do
      rc=0
      "$spool_tool" schema "$given" "$root" >"$work/schema-$name.out" 2>&1 || rc=$?
      [ "$rc" = "$status" ] || fail "schema $name: exit status $rc, wanted $status: $(cat "$work/schema-$name.out")"
      # The same columns (the first line names the table as the URL does), or the file as it was.
      cmp -s <(tail -n +2 "$file") <(tail -n +2 "$work/schema.kept") ||
        fail "schema $name: the columns changed: $(diff "$work/schema.kept" "$file")"
      if [ "$status" = 0 ]; then
        cp -p "$file" "$work/schema.kept"
      else
        cmp -s "$file" "$work/schema.kept" || fail "schema $name: the file changed"
      fi
      [ "$(stat -c '%u %g %a' "$file")" = "0 0 644" ] || fail "schema $name: the file is $(stat -c '%u %g %a' "$file")"
    done <<CASES
database-parameter|http://127.0.0.1:$port/?database=qevdrk&query=INSERT%20INTO%20metrics%20FORMAT%20JSONEachRow|0
plus-for-space|http://127.0.0.1:$port/?query=insert+into+qevdrk.metrics+format+JSONEachRow&input_format_skip_unknown_fields=1|0
quoted-name|http://127.0.0.1:$port/?query=INSERT%20INTO%20%60qevdrk%60.%60metrics%60%20FORMAT%20JSONEachRow|0
no-insert|http://127.0.0.1:$port/?query=SELECT%201|2
no-query|http://127.0.0.1:$port/|2
no-such-table|http://127.0.0.1:$port/?query=INSERT%20INTO%20qevdrk.nothing%20FORMAT%20JSONEachRow|1
no-store|http://127.0.0.1:$(free_port)/?query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow|1
password-in-url|http://127.0.0.1:$port/?password=x&query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow|2
CASES
    grep -q "status 404, answer 'Code: 60" "$work/schema-no-such-table.out" ||
      fail "no-such-table: $(cat "$work/schema-no-such-table.out")"
    rc=0
    "$spool_tool" schema --follow "$url" "$root" >"$work/schema-option.out" 2>&1 || rc=$?
    [ "$rc" = 2 ] && grep -q 'unknown option --follow' "$work/schema-option.out" ||
      fail "ship's --follow taken by schema: $rc $(cat "$work/schema-option.out")"

    # Through lighttpd: what the plug-in refuses, the table would refuse or store as another
    # value; what it takes lands with nothing set aside.
    # name | body | status
    while IFS='|' read -r name body status; do
      body=${body//@/$name}
      printf '%s\n' "$body" >"$work/sent-$name"
      got=$(curl -s -o "$work/reply-$name" -w '%{http_code}' -H "Authorization: Bearer $tok" \
        --data-binary "$body" "http://127.0.0.1:$web_port/metric")
      [ "$got" = "$status" ] || fail "$name: HTTP $got, wanted $status: $(cat "$work/reply-$name")"
      echo "$name $status" >>"$work/verdicts"
    done <<'CASES'
fits|{"id":"@","name":"n","host":"h","time":"2026-12-31T19:26:47+01:00","value":1.5,"status":200}|200
milliseconds|{"id":"@","time":1797946270123,"value":2}|200
unknown-member|{"id":"@","value":3,"extra":{"x":[1]}}|200
text-for-number|{"id":"@","value":"abc"}|400
number-for-text|{"id":"@","name":5}|400
out-of-range|{"id":"@","status":70000}|400
negative-unsigned|{"id":"@","status":-3}|400
no-time|{"id":"@","time":"yesterday"}|400
array-for-scalar|{"id":"@","host":["a","b"]}|400
CASES
    python3 - "$work" "${ch_http[one]}" <<'PY' || fail "a refusal the store would not make"
import json, sys, urllib.error, urllib.parse, urllib.request
work, port = sys.argv[1:]
base = "http://127.0.0.1:%s/" % port
def query(sql, body=None):
    url = base + "?" + urllib.parse.urlencode({"query": sql, "input_format_skip_unknown_fields": 1})
    with urllib.request.urlopen(urllib.request.Request(url, data=body)) as reply:
        return reply.read().decode()
query("CREATE TABLE qevdrk.probe AS qevdrk.metrics ENGINE = Memory", b"")
for line in open(work + "/verdicts"):
    name, status = line.split()
    if status != "400":
        continue
    sent = json.loads(open("%s/sent-%s" % (work, name)).read())
    sent["ip"] = "127.0.0.1"
    field = json.loads(open("%s/reply-%s" % (work, name)).read()
                       .split("<error>metric_cgi: ")[1].split(" must")[0].replace("&quot;", '"'))
    query("TRUNCATE TABLE qevdrk.probe", b"")
    try:
        query("INSERT INTO qevdrk.probe FORMAT JSONEachRow", json.dumps(sent).encode())
    except urllib.error.HTTPError:
        print("%s: %r refused by the store too" % (name, sent[field]))
        continue
    row = json.loads(query("SELECT %s FROM qevdrk.probe FORMAT JSONEachRow" % field))
    if row[field] == sent[field]:
        sys.exit("%s: the store keeps %r as sent, the plug-in refused it" % (name, sent[field]))
    print("%s: %r stored by the store as %r" % (name, sent[field], row[field]))
PY
    ship "$root" --drain "$url" || fail "ship exited with $?"
    [ -z "$(ls -A "$root/var/qevdrk_rejected" 2>/dev/null)" ] ||
      fail "lines set aside: $(cat "$root"/var/qevdrk_rejected/*.why)"
    [ "$(ch one "SELECT count() FROM qevdrk.metrics")" = "$(grep -c ' 200$' "$work/verdicts")" ] ||
      fail "$(ch one "SELECT count() FROM qevdrk.metrics") rows for $(grep -c ' 200$' "$work/verdicts") metrics taken"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
failed=0
echo "PASS $case_name"
