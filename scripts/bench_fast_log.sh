#!/usr/bin/env bash
# The fast mode with the plug-in's log at level 4 (QEVDRK_LOG_LEVEL=4 in the workers'
# environment: errors and warnings only) against nginx writing each body to its access log
# (bench/nginx-accesslog.conf, the reference of the load table), for `make bench`
# (scripts/bench.sh calls this; it also runs alone):
#   scripts/bench_fast_log.sh [BUILD_DIR]   (default: $BENCH_BUILD, else build-bench, else build)
# The fast mode at its default level 9 runs beside them. All three servers run at once, each on
# a free port of 127.0.0.1 with a fresh panel root, as "nobody" when run as root; wrk
# (bench/post.lua, with the token) loads one after the other at 8 and at 32 clients, for two
# bodies: the 200-byte metric of the load table and a JSON array of 100 of them (20,101
# bytes). Writes the lines "fast_log BODY SERVER c=N rps=... p50_ms=... p99_ms=... requests=...
# errors=..." into $BENCH_DIR/fast_log.txt (default: a temporary directory) and the table into
# docs/benchmarks.md between its markers.
# Settings: BENCH_SECONDS (seconds per wrk run, default 5), BENCH_FAST_LOG_DOC (the document,
# default docs/benchmarks.md; empty: none).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-${BENCH_BUILD:-build-bench}}
[ -x "$build/runner/qevdrk-fcgi" ] || build=build
bin=$src/$build
seconds=${BENCH_SECONDS:-5}
doc=${BENCH_FAST_LOG_DOC-$src/docs/benchmarks.md}
for f in "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" "$bin/tools/qevdrk-token"; do
  [ -e "$f" ] || {
    echo "bench_fast_log: $f is not built" >&2
    exit 1
  }
done

work=$(mktemp -d /tmp/qevdrk-bench-log.XXXXXX)
chmod 755 "$work"
results=${BENCH_DIR:-$work}
source "$src/tests/support/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bench_fast_log: $*" >&2
  cat "$work"/*/state/error.log >&2 2>/dev/null || true
  exit 1
}

user=$(id -un)
group=$(id -gn)
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  group=$(id -gn nobody)
fi

# The bodies: the 200-byte metric of scripts/bench.sh, and an array of 100 of them.
metric='{"name":"panel.request","host":"web-01.example.net","duration_ms":12.5,"status":200,"path":"/api/v2/domains/example.net/records/www","agent":"metric-client/1.4.2 (linux; x86_64)","pad":"xxxxxxxxxxxx"}'
printf '%s' "$metric" >"$work/metric.json"
{
  printf '['
  for i in $(seq 100); do printf '%s%s' "$([ "$i" = 1 ] || echo ,)" "$metric"; done
  printf ']'
} >"$work/batch100.json"
[ "$(stat -c %s "$work/metric.json")" = 200 ] || fail "the metric is not 200 bytes"

# prepare NAME: a panel root with a token and a state directory; prints the token.
prepare() {
  local dir=$work/$1
  mkdir -p "$dir/state/www" "$dir/panel/etc" "$dir/panel/var"
  touch "$dir/state/error.log"
  "$bin/tools/qevdrk-token" --root "$dir/panel" --user "$user" add 2 bench 2>/dev/null
  [ "$(id -u)" -ne 0 ] || chown -R "$user:" "$dir/state" "$dir/panel/etc" "$dir/panel/var"
}
# await PORT TOKEN: until the server answers HTTP and stores the metric.
await() {
  local got=
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/")" != 000 ] && break
    sleep 0.05
  done
  got=$(curl -s --http1.1 -H "Authorization: Bearer $2" --data-binary "@$work/metric.json" \
    "http://127.0.0.1:$1/metric" || true)
  [ "$got" = '{"status":"success"}' ] || fail "the server on port $1 replied '$got'"
}

# fast NAME LEVEL: qevdrk-fcgi (default settings, the plug-in's log at LEVEL) behind nginx,
# deploy/nginx-fast.conf with 2 workers, as in the load table; sets port_NAME and token_NAME.
fast() {
  local name=$1 level=$2 dir=$work/$1 tok port
  tok=$(prepare "$name")
  port=$(free_port)
  start_fast_nginx "$src" "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" "$dir" "$port" \
    "$user" "$group" QEVDRK_LOG_LEVEL="$level"
  await "$port" "$tok"
  printf -v "port_${name//-/_}" %s "$port"
  printf -v "token_${name//-/_}" %s "$tok"
}
fast fast-level4 4
fast fast-level9 9

# The reference: nginx alone, writing each body to its access log.
dir=$work/accesslog
port_accesslog=$(free_port)
start_accesslog_nginx "$src" "$dir" "$port_accesslog" "$user" "$group"
await "$port_accesslog" x
token_accesslog=x

# One wrk run of each server in turn, for each body and number of clients.
: >"$results/fast_log.txt"
for body in metric batch100; do
  for c in 8 32; do
    for s in fast-level4 accesslog fast-level9; do
      port=port_${s//-/_} tok=token_${s//-/_}
      line=$(BENCH_BODY=$work/$body.json BENCH_TOKEN=${!tok} wrk -t 4 -c "$c" -d "${seconds}s" \
        -s "$src/bench/post.lua" "http://127.0.0.1:${!port}/metric" | grep '^RESULT')
      echo "fast_log $body $s c=$c ${line#RESULT }" | tee -a "$results/fast_log.txt"
    done
  done
done

# What was stored and logged: every batch whole, and at level 4 no line for a success.
for s in fast-level4 fast-level9; do
  stored=$(cat "$work/$s"/panel/var/qevdrk_metric/metric{.tmp,_[0-9]*} 2>/dev/null |
    grep -c '"panel.request"' || true)
  # At level 4 a run without a fault writes no log at all.
  log=$(cat "$work/$s"/panel/var/log/metric_cgi.log* 2>/dev/null | wc -c || true)
  # Lines of level 4 and below (warnings and errors), such as a rotation that found its name
  # taken: the spool's rotated files are named by the second.
  warnings=$(cat "$work/$s"/panel/var/log/metric_cgi.log* 2>/dev/null |
    grep -c '^[^ ]* [^ ]* [^ ]* [0-9]* [^ ]* [0-4] ' || true)
  not_moved=$(cat "$work/$s"/panel/var/log/metric_cgi.log* 2>/dev/null |
    grep -c ' not moved to .*: File exists$' || true)
  echo "fast_log stored $s metrics=$stored log_bytes=$log warnings=$warnings not_moved=$not_moved" |
    tee -a "$results/fast_log.txt"
done
grep -q 'panel.request' "$work/accesslog/state/bodies.log" || fail "nginx did not log the bodies"
# wrk counts a refusal (200 with the XML error) as a success: none may have happened.
! cat "$work"/fast-level*/panel/var/log/metric_cgi.log* 2>/dev/null | grep -q 'metric_cgi: ' ||
  fail "the plug-in refused requests: $(grep -h -m 3 'metric_cgi: ' "$work"/fast-level*/panel/var/log/metric_cgi.log*)"

# The table.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
get() { field "$4" "$(grep "^fast_log $1 $2 c=$3 " "$results/fast_log.txt")"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
stored() { field "$2" "$(grep "^fast_log stored $1 " "$results/fast_log.txt")"; }
table=$work/table.md
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($(uname -r)), wrk $seconds s per"
  echo "run, the three servers up at once and loaded one after the other:"
  echo
  echo "| Server | body | clients | req/s | p50 ms | p99 ms | errors | vs nginx access log |"
  echo "|--------|------|--------:|------:|-------:|-------:|-------:|--------------------:|"
  for body in metric batch100; do
    label_body=$([ "$body" = metric ] && echo "one metric, 200 bytes" || echo "100 metrics, 20,101 bytes")
    for c in 8 32; do
      for s in fast-level4 accesslog fast-level9; do
        label=$(case $s in
          fast-level4) echo "fast mode, QEVDRK_LOG_LEVEL=4" ;;
          fast-level9) echo "fast mode, QEVDRK_LOG_LEVEL=9 (the default)" ;;
          accesslog) echo "reference: nginx access log (1 worker)" ;;
        esac)
        r=$(get "$body" "$s" "$c" rps)
        echo "| $label | $label_body | $c | $r | $(get "$body" "$s" "$c" p50_ms) |" \
          "$(get "$body" "$s" "$c" p99_ms) | $(get "$body" "$s" "$c" errors) |" \
          "$(ratio "$r" "$(get "$body" accesslog "$c" rps)") |"
      done
    done
  done
  echo
  echo "Stored by the fast mode in these runs: $(stored fast-level4 metrics) metrics at level 4,"
  echo "$(stored fast-level9 metrics) at level 9. The plug-in's log (var/log/metric_cgi.log and the log"
  echo "moved aside from it, 16 MiB each at most) held $(stored fast-level4 log_bytes) bytes at level 4:"
  echo "$(stored fast-level4 warnings) lines of level 4 or below, $(stored fast-level4 not_moved) of them a rotation whose"
  echo "name was taken ('not moved to ...: File exists'); $(stored fast-level9 log_bytes) bytes at level 9."
} >"$table"
cat "$table"
if [ -n "$doc" ] && grep -q '^<!-- fast log bench -->$' "$doc"; then
  awk -v table="$table" '
    /^<!-- fast log bench -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- \/fast log bench -->$/ { skip = 0 }
    !skip { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
  echo "table: $doc"
fi
