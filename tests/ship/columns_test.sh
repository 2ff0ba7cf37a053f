#!/usr/bin/env bash
# The column rules against a real ClickHouse from Debian (18.16, in UTC), started here on free
# ports of 127.0.0.1:
#   columns_test.sh CASE SOURCE_DIR SPOOL_TOOL RUNNER PLUGIN TOKEN_TOOL
# CASE: table: every row of tests/data/column_cases.tsv is what the server does with that
# value (tests/ship/column_cases.py); the unit test holds the rules' verdicts to the same rows.
# ship: the shipper takes every row of the table into the server, or sets it aside, as the
# table says.
# ids: lines without an id or a time get a derived id (the same when the file comes again,
# distinct for every line) and the spool file's header date, also for a time column with a
# default, which 18.16 does not fill from JSONEachRow.
# rows: lines scattered in a file that JSONEachRow cannot store: those cut short (no whole JSON
# object) set aside before anything is sent, at no POST, with their reason; those only the
# server refuses (a member given twice) named by the server, each
# one's row alone set aside, the rows before it sent alone, the rest again.
set -euo pipefail
case_name=$1 src=$2 spool_tool=$3 runner=$4 plugin=$5 token_tool=$6
source "$src/tests/ship/lib.sh"

# A server in UTC, whatever this machine's zone: the table's times are UTC.
start_utc_clickhouse() {
  clickhouse_config one
  sed -i 's|<listen_host>|<timezone>UTC</timezone>\n  <listen_host>|' "$work/ch-one/config.xml"
  start_clickhouse one
}

case $case_name in
  table)
    echo "== each (column type, JSON value) of the table, inserted into the real server"
    start_utc_clickhouse
    python3 "$src/tests/ship/column_cases.py" server "${ch_http[one]}" \
      "$src/tests/data/column_cases.tsv" || fail "the server does otherwise than the table says"
    ;;
  ship)
    echo "== each (column type, JSON value) of the table, through the shipper into the real server"
    start_utc_clickhouse
    python3 "$src/tests/ship/column_cases.py" ship "${ch_http[one]}" \
      "$src/tests/data/column_cases.tsv" "$spool_tool" "$work" "${run_as[@]}" ||
      fail "the shipper does otherwise than the table says"
    ;;
  ids)
    echo "== an id that never merges, a time that is never zero"
    start_utc_clickhouse
    ch one "CREATE TABLE default.by_id (id String, time DateTime, name String) ENGINE = ReplacingMergeTree ORDER BY (name, time, id)" >/dev/null
    ch one "CREATE TABLE default.by_uuid (id UUID, time DateTime DEFAULT toDateTime(1000000000), name String) ENGINE = Memory" >/dev/null
    for table in by_id by_uuid; do
      root=$work/panel-$table
      spool=$root/var/qevdrk_metric
      mkdir -p "$spool"
      # Two page views with the same name and second, which a key of an empty id would merge;
      # one with its own id and time.
      printf '%s
' "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000" '{"name":"page.view"}' \
        '{"name":"page.view"}' '{"name":"own","id":"8c3d7a6e-2f4e-4c1a-9d55-0f3a8c1d2e77","time":1797946000}' \
        >"$spool/metric_1797946330"
      cp "$spool/metric_1797946330" "$work/$table.copy"
      [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
      url=$(insert_url one "default.$table")
      ship "$root" "$url" || fail "$table: ship exited with $?"
      # The same file again, as after a crash before its removal.
      cp "$work/$table.copy" "$spool/metric_1797946330"
      [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
      ship "$root" "$url" || fail "$table: ship exited with $? the second time"
      grep -q "table default.$table: 3 columns; lines are checked against them (the server fills no DEFAULT" "$root.ship.log" ||
        fail "$table: no line saying the columns were read"
    done
    ch one "OPTIMIZE TABLE default.by_id FINAL" >/dev/null
    got=$(ch one "SELECT name, time, length(id) FROM default.by_id ORDER BY name, id FORMAT CSV")
    want=$'"own","2026-12-22 13:26:40",36
"page.view","2026-12-22 13:31:10",36
"page.view","2026-12-22 13:31:10",36'
    [ "$got" = "$want" ] || fail "by_id, after the repeat and OPTIMIZE: $got"
    [ "$(ch one "SELECT uniqExact(id) FROM default.by_id")" = 3 ] || fail "by_id: the ids are not distinct"
    # 18.16 fills no DEFAULT from JSONEachRow (input_format_defaults_for_omitted_fields came
    # later): a time with a default gets the header's date too, not a zero time. A UUID
    # column gets a UUID.
    got=$(ch one "SELECT name, toUnixTimestamp(time), uniqExact(id) FROM default.by_uuid GROUP BY name, time ORDER BY name FORMAT CSV")
    want=$'"own",1797946000,1
"page.view",1797946270,2'
    [ "$got" = "$want" ] || fail "by_uuid: $got"
    echo "by_id: $(ch one "SELECT count() FROM default.by_id") rows after the repeat; by_uuid: ids and times as the table wants them"
    ;;
  rows)
    echo "== scattered lines JSONEachRow cannot store: cut short set aside before sending, the server's named by their row"
    start_utc_clickhouse
    ch one "CREATE TABLE default.plain (n UInt32, name String, value Float64) ENGINE = MergeTree ORDER BY n" >/dev/null
    root=$work/panel
    spool=$root/var/qevdrk_metric
    mkdir -p "$spool"
    # 400 lines; 4 cut short (20, 200, 201, 300), 4 that only the server refuses (7, 150, 151,
    # 400: a member twice, each of them a value its column takes).
    awk 'BEGIN {
      print "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000"
      for (n = 1; n <= 400; n++) {
        if (n == 20 || n == 200 || n == 201 || n == 300) printf "{\"n\":%d,\"name\":\"cut\"\n", n
        else if (n == 7 || n == 150 || n == 151 || n == 400) printf "{\"n\":%d,\"name\":\"m\",\"name\":\"again\"}\n", n
        else printf "{\"n\":%d,\"name\":\"m\",\"value\":%d.5}\n", n, n
      }
    }' >"$spool/metric_1797946330"
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
    ship "$root" "$(insert_url one default.plain)" || fail "ship exited with $?"
    [ "$(ch one "SELECT count(), sum(n) FROM default.plain FORMAT CSV")" = "392,$((400 * 401 / 2 - 7 - 20 - 150 - 151 - 200 - 201 - 300 - 400))" ] ||
      fail "stored: $(ch one "SELECT count(), sum(n) FROM default.plain FORMAT CSV")"
    rejected=$root/var/qevdrk_rejected/metric_1797946330
    [ "$(tail -n +2 "$rejected" | sed 's/^{"n":\([0-9]*\).*/\1/' | sort -n | tr '\n' ' ')" = "7 20 150 151 200 201 300 400 " ] ||
      fail "set aside: $(cat "$rejected")"
    # Lines 21, 201, 202 and 301 of the file (its header is line 1) refused before sending, with
    # what is wrong with them; lines 8, 151, 152 and 401 each named by its row.
    for line in 21 201 202 301; do
      grep -qx "var/qevdrk_metric/metric_1797946330:$line: refused before sending: the line is no whole JSON object (cut short, or not JSON), which JSONEachRow cannot store" "$rejected.why" ||
        fail "no reason for line $line: $(cat "$rejected.why")"
    done
    for line in 8 151 152 401; do
      grep -q "^var/qevdrk_metric/metric_1797946330:$line: status 500, answer 'Code: [0-9]*, .*(at row " "$rejected.why" ||
        fail "no reason for line $line: $(cat "$rejected.why")"
    done
    # The lines cut short cost no POST. Four inserts refused, each naming its row, and three of
    # the rows before them (151 comes right after 150; after 400 nothing is left): seven POSTs,
    # no halving.
    posts=$(grep -c 'the store names row' "$root.ship.log")
    [ "$posts" = 4 ] && [ "$(grep -c ' shipped ' "$root.ship.log")" = 3 ] &&
      ! grep -q 'two halves' "$root.ship.log" || fail "not one POST per bad line: $(cat "$root.ship.log")"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
failed=0
