#!/usr/bin/env bash
# The column rules against a real ClickHouse from Debian (18.16, in UTC), started here on free
# ports of 127.0.0.1:
#   columns_test.sh CASE SOURCE_DIR SPOOL_TOOL RUNNER PLUGIN TOKEN_TOOL
# CASE: table: every row of tests/data/column_cases.tsv is what the server does with that
# value (tests/ship/column_cases.py); the unit test holds the rules' verdicts to the same rows.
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
    python3 "$src/tests/ship/column_cases.py" "${ch_http[one]}" "$src/tests/data/column_cases.tsv" ||
      fail "the server does otherwise than the table says"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
failed=0
