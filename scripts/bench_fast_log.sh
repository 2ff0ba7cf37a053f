#!/usr/bin/env bash
# The fast mode against nginx writing each body to its access log (bench/nginx-accesslog.conf,
# the reference of the load table), for `make bench` (step 3b; scripts/bench.sh calls this, and
# it also runs alone):
#   scripts/bench_fast_log.sh [BUILD_DIR]   (default: $BENCH_BUILD, else build-bench, else build)
# Servers, all up at once, each on a free port of 127.0.0.1 with a fresh panel root, as
# "nobody" when run as root:
#   http-level4  qevdrk-fcgi's own HTTP listener (QEVDRK_LISTEN), the plug-in's log at level 4
#                (QEVDRK_LOG_LEVEL=4: errors and warnings only, nothing for a success)
#   accesslog    the reference: nginx alone, one worker, each body written to its access log
#   fast-level4  qevdrk-fcgi behind nginx (deploy/nginx-fast.conf, 2 workers), level 4
#   fast-level9  the same at the plug-in's default level 9
# What it measures, each server beside the reference in the same run:
#   1. throughput: wrk (bench/post.lua) at 8 and 32 clients, for the 200-byte metric of the
#      load table and a JSON array of 100 of them (20,101 bytes), BENCH_FAST_LOG_ROUNDS rounds
#      (default 2), the servers loaded one after the other, in the reverse order every other
#      round. Over each run: the CPU (user + system) of all the server's processes, from
#      /proc/PID/stat (each process's own and that of its children it has reaped, so that
#      workers that retire during the run count too): nginx's master and workers, the runner's
#      master and workers, and for FastCGI the nginx in front as well; divided by the metrics
#      stored in that run.
#   2. system calls per request: strace -f on every serving process, in a short run of its own
#      (BENCH_SYSCALL_REQUESTS requests, default 2000, of one metric; a quarter as many
#      batches) from 8 curl clients, each sending its share one request after another on one
#      kept connection, divided by the requests the server stored in that run (which must be
#      exactly those answered 200).
#   3. one worker's core: the HTTP listener and the FastCGI mode with QEVDRK_WORKERS=1, wrk at 8
#      clients: the metrics stored per second of the worker's CPU (the master's and nginx's
#      CPU apart), singles and batches; and the listener's floor, the same with the do-nothing
#      plug-in (bench/noop_plugin.c), which stores nothing.
# Every run's metrics are counted in the spool (its lines, the rotated files counted and
# removed after each run) and in nginx's log: each server must have stored at least every
# metric of the requests answered 200, and no more than those of the requests that were on
# their way when wrk stopped; a run that did not fails the benchmark.
# Writes the lines "fast_log ...", "cpu ...", "syscalls ...", "core ..." into
# $BENCH_DIR/fast_log.txt (default: a temporary directory) and the tables into
# docs/benchmarks.md between its markers.
# Settings: BENCH_SECONDS (seconds per wrk run, default 5), BENCH_FAST_LOG_ROUNDS (2),
# BENCH_SYSCALL_REQUESTS (2000), BENCH_FAST_LOG_DOC (the document, default docs/benchmarks.md;
# empty: none).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-${BENCH_BUILD:-build-bench}}
[ -x "$build/runner/qevdrk-fcgi" ] || build=build
bin=$src/$build
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_FAST_LOG_ROUNDS:-2}
sys_requests=${BENCH_SYSCALL_REQUESTS:-2000}
doc=${BENCH_FAST_LOG_DOC-$src/docs/benchmarks.md}
for f in "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" "$bin/tools/qevdrk-token" \
  "$bin/bench/bench_noop_plugin.so" "$bin/bench/bench_calls_plugin.so"; do
  [ -e "$f" ] || {
    echo "bench_fast_log: $f is not built" >&2
    exit 1
  }
done
for tool in wrk nginx strace; do
  command -v "$tool" >/dev/null || {
    echo "bench_fast_log: $tool is not installed (scripts/deps.sh bench)" >&2
    exit 1
  }
done

work=$(mktemp -d /tmp/qevdrk-bench-log.XXXXXX)
chmod 755 "$work"
results=${BENCH_DIR:-$work}
out=$results/fast_log.txt
source "$src/tests/support/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "bench_fast_log: line $LINENO: $BASH_COMMAND failed" >&2' ERR
fail() {
  echo "bench_fast_log: $*" >&2
  cat "$work"/*/state/error.log >&2 2>/dev/null || true
  exit 1
}
hz=$(getconf CLK_TCK)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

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
per_request() { [ "$1" = metric ] && echo 1 || echo 100; } # metrics in one request of BODY

# prepare NAME: a panel root with a token and a state directory; prints the token.
prepare() { bench_panel "$work/$1" "$bin/tools/qevdrk-token" "$user"; }
# await PORT TOKEN: until the server answers HTTP and stores the metric.
await() { await_metric "$1" "$2" "$work/metric.json" || fail "the server on port $1 did not store"; }
# register NAME PORT TOKEN KIND MASTER [NGINX]: what the runs need of a server: its port and
# token, its kind (spool or accesslog, where its metrics are counted), the pid of its runner's
# master (of nginx for the reference) and of the nginx in front of it.
register() {
  local v=${1//-/_}
  printf -v "port_$v" %s "$2"
  printf -v "token_$v" %s "$3"
  printf -v "kind_$v" %s "$4"
  printf -v "master_$v" %s "$5"
  printf -v "front_$v" %s "${6:-}"
  printf -v "base_$v" %s 0
}
get_var() { local n=$1_${2//-/_}; echo "${!n}"; } # get_var WHAT NAME

# fast NAME LEVEL [VARIABLE=VALUE...]: qevdrk-fcgi (the plug-in's log at LEVEL, the settings
# given) behind nginx, deploy/nginx-fast.conf with 2 workers, as in the load table.
fast() {
  local name=$1 level=$2 tok port
  shift 2
  tok=$(prepare "$name")
  port=$(free_port)
  start_fast_nginx "$src" "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" "$work/$name" \
    "$port" "$user" "$group" QEVDRK_LOG_LEVEL="$level" "$@"
  await "$port" "$tok"
  register "$name" "$port" "$tok" spool "${pids[-2]}" "${pids[-1]}"
}
# http NAME LEVEL [VARIABLE=VALUE...]: qevdrk-fcgi serving HTTP itself, no web server in front.
http() {
  local name=$1 level=$2 dir=$work/$1 tok port
  shift 2
  tok=$(prepare "$name")
  port=$(free_port)
  env "$@" QEVDRK_LISTEN="127.0.0.1:$port" QEVDRK_ROOT="$dir/panel" \
    QEVDRK_PLUGIN="${plugin:-$bin/metric/metric_cgi.so}" QEVDRK_LOG_LEVEL="$level" \
    QEVDRK_USER="$([ "$(id -u)" -eq 0 ] && echo nobody)" \
    "$bin/runner/qevdrk-fcgi" 2>>"$dir/state/error.log" &
  pids+=("$!")
  await "$port" "$tok"
  register "$name" "$port" "$tok" "${kind:-spool}" "${pids[-1]}"
}
http http-level4 4
fast fast-level4 4
fast fast-level9 9
dir=$work/accesslog
port=$(free_port)
start_accesslog_nginx "$src" "$dir" "$port" "$user" "$group"
await "$port" x
register accesslog "$port" x accesslog "${pids[-1]}"
# One worker each, for the worker's core.
http core-http 4 QEVDRK_WORKERS=1
fast core-fast 4 QEVDRK_WORKERS=1
# The floors of the first: the same listener with the do-nothing plug-in, and with one that
# makes a stored metric's system calls and nothing else (in a spool of its own, not counted).
plugin=$bin/bench/bench_noop_plugin.so kind=none http core-noop 4 QEVDRK_WORKERS=1
plugin=$bin/bench/bench_calls_plugin.so kind=none http core-calls 4 QEVDRK_WORKERS=1

# proc_stat: every process's /proc/PID/stat (those that end meanwhile left out).
proc_stat() { cat /proc/[0-9]*/stat 2>/dev/null || true; }
# ticks PID: "SELF TREE", the clock ticks of user and system CPU of PID itself, and of PID
# with all its descendants, each with the CPU of the children it has reaped (cutime and
# cstime), so that a process that ended since is still counted, once, in its parent.
ticks() {
  proc_stat | awk -v root="$1" '
    {
      pid = $1; rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
      parent[pid] = f[2]; own[pid] = f[12] + f[13]; reaped[pid] = f[14] + f[15]
    }
    END {
      for (p in parent) kids[parent[p]] = kids[parent[p]] " " p
      n = 1; stack[1] = root; total = 0
      while (n > 0) {
        p = stack[n--]
        total += own[p] + reaped[p]
        k = split(kids[p], list, " ")
        for (i = 1; i <= k; i++) stack[++n] = list[i]
      }
      print own[root] + 0, total
    }'
}
# cpu_state NAME: "FRONT MASTER WORKERS", the ticks so far of the nginx in front, of the
# runner's master itself and of the rest of its tree (for the reference: nginx, 0, 0).
cpu_state() {
  local master front self tree front_ticks=0
  master=$(get_var master "$1")
  front=$(get_var front "$1")
  read -r self tree < <(ticks "$master")
  [ -z "$front" ] || front_ticks=$(ticks "$front" | cut -d' ' -f2)
  if [ "$(get_var kind "$1")" = accesslog ]; then
    echo "$tree 0 0"
  else
    echo "$front_ticks $self $((tree - self))"
  fi
}
# stored NAME: sets `counted` to the metrics NAME stored since the last call. The spool's rotated
# files are counted and removed (each run's spool would take gigabytes otherwise), the spool
# file counted and remembered; nginx's log is counted (a line per request) and emptied (nginx
# appends to it).
stored() {
  local d v=${1//-/_} n now
  if [ "$(get_var kind "$1")" = none ]; then
    counted=0
    return
  fi
  if [ "$(get_var kind "$1")" = accesslog ]; then
    d=$work/$1/state
    n=$(grep -c 'panel.request' "$d/bodies.log" || true)
    : >"$d/bodies.log"
    counted=$((n * ${2:-1}))
    return
  fi
  d=$work/$1/panel/var/qevdrk_metric
  n=$(find "$d" -maxdepth 1 -name 'metric_[0-9]*' -exec cat {} + | grep -c '"panel.request"' || true)
  find "$d" -maxdepth 1 -name 'metric_[0-9]*' -delete
  now=$(grep -c '"panel.request"' "$d/metric.tmp" 2>/dev/null || true)
  counted=$((n + now - $(get_var base "$1")))
  printf -v "base_$v" %s "$now"
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
# check NAME BODY CLIENTS LINE STORED: the metrics stored against wrk's count of the run.
check() {
  local k lo hi requests
  [ "$(get_var kind "$1")" != none ] || return 0
  k=$(per_request "$2")
  requests=$(field requests "$4")
  lo=$(((requests - $(field status_errors "$4")) * k))
  hi=$(((requests + $(field errors "$4") + $3) * k))
  if [ "$5" -lt "$lo" ] || [ "$5" -gt "$hi" ] || [ $(($5 % k)) -ne 0 ]; then
    echo "check failed $1 $2 c=$3: stored=$5, answered 200 $((lo / k)) requests of $k metrics (at most $((hi / k)) on their way)" |
      tee -a "$work/failed"
  fi
}
# measure NAME BODY CLIENTS LABEL [wrk options]: one wrk run of NAME with its CPU and the
# metrics stored; appends "LABEL ... rps=... stored=... front_us=... master_us=... workers_us=...".
measure() {
  local name=$1 body=$2 c=$3 label=$4 before after line
  shift 4
  read -ra before < <(cpu_state "$name")
  line=$(BENCH_BODY=$work/$body.json BENCH_TOKEN=$(get_var token "$name") wrk "$@" \
    -s "$src/bench/post.lua" "http://127.0.0.1:$(get_var port "$name")/metric" | grep '^RESULT')
  # The requests still on their way when wrk stopped are answered to no one, but stored.
  sleep 0.5
  read -ra after < <(cpu_state "$name")
  stored "$name" "$(per_request "$body")"
  check "$name" "$body" "$c" "$line" "$counted"
  echo "$label $name c=$c ${line#RESULT } stored=$counted" \
    "front_us=$(((after[0] - before[0]) * 1000000 / hz))" \
    "master_us=$(((after[1] - before[1]) * 1000000 / hz))" \
    "workers_us=$(((after[2] - before[2]) * 1000000 / hz))" | tee -a "$out"
}
# The metrics of the starts (one each) are not any run's.
for s in http-level4 fast-level4 fast-level9 accesslog core-http core-fast core-noop core-calls; do
  stored "$s"
done

: >"$out"
echo "fast_log load_start=${load_start// /,}" >>"$out"
servers=(http-level4 accesslog fast-level4 fast-level9)
for body in metric batch100; do
  for c in 8 32; do
    for round in $(seq "$rounds"); do
      order=("${servers[@]}")
      if [ $((round % 2)) = 0 ]; then
        order=()
        for ((i = ${#servers[@]} - 1; i >= 0; i--)); do order+=("${servers[i]}"); done
      fi
      for s in "${order[@]}"; do
        measure "$s" "$body" "$c" "fast_log $body round=$round" -t 4 -c "$c" -d "${seconds}s"
      done
    done
  done
done

# The system calls of a fixed number of requests, strace on every process of the server.
for body in metric batch100; do
  n=$sys_requests
  [ "$body" = metric ] || n=$((sys_requests / 4))
  for s in http-level4 accesslog fast-level4; do
    master=$(get_var master "$s")
    front=$(get_var front "$s")
    # The processes now, and which of them is what: nginx (the reference, or in front), the
    # runner's master; the rest, and those started while traced, are the runner's workers.
    procs=$(proc_stat | awk -v roots=" $master $front " '
      { pid = $1; rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " "); parent[pid] = f[2] }
      END { for (p in parent) { q = p; while (q in parent && index(roots, " " q " ") == 0) q = parent[q]
        if (index(roots, " " q " ")) print p, q } }')
    nginx_pids=" "
    if [ "$(get_var kind "$s")" = accesslog ]; then
      nginx_pids+=$(awk '{ printf "%s ", $1 }' <<<"$procs")
    elif [ -n "$front" ]; then
      nginx_pids+=$(awk -v f="$front" '$2 == f { printf "%s ", $1 }' <<<"$procs")
    fi
    attach=()
    while read -r p _; do attach+=(-p "$p"); done <<<"$procs"
    trace=$work/trace.$s.$body
    strace -f -qq -s 0 -o "$trace" "${attach[@]}" 2>/dev/null &
    tracer=$!
    sleep 1
    # 8 clients, each with its share of the requests one after another on one connection
    # (curl's URL globbing keeps it), every reply's status written down.
    clients=()
    for i in $(seq 8); do
      curl -s --http1.1 -H "Authorization: Bearer $(get_var token "$s")" \
        -H 'Content-Type: application/json' --data-binary "@$work/$body.json" -o /dev/null \
        -w '%{http_code}\n' "http://127.0.0.1:$(get_var port "$s")/metric?[1-$((n / 8))]" \
        >"$work/codes.$i" &
      clients+=("$!")
    done
    for p in "${clients[@]}"; do wait "$p" || true; done
    sleep 0.5
    kill -INT "$tracer"
    wait "$tracer" || true
    k=$(per_request "$body")
    answered=$(cat "$work"/codes.* | grep -c '^200$' || true)
    requests=$((n / 8 * 8))
    stored "$s" "$k"
    if [ "$answered" != "$requests" ] || [ "$counted" != $((requests * k)) ]; then
      fail "$s under strace: $answered of $requests requests answered 200, $counted metrics stored"
    fi
    # One line per system call; a call another one interrupted shows as "<unfinished ...>"
    # and again as "<... resumed>": counted once.
    awk -v nginx="$nginx_pids" -v master="$master" -v r="$requests" -v s="$s" -v b="$body" '
      $2 ~ /^(<\.\.\.|---|\+\+\+)/ { next }
      {
        who = index(nginx, " " $1 " ") ? "nginx" : ($1 == master ? "master" : "workers")
        call = $2; sub(/\(.*/, "", call)
        n[who]++; all++; c[call]++
      }
      END {
        printf "syscalls %s %s requests=%d per_request=%.1f nginx=%.1f master=%.1f workers=%.1f top=",
          s, b, r, all / r, n["nginx"] / r, n["master"] / r, n["workers"] / r
        for (i = 0; i < 6; i++) {
          best = ""; for (k in c) if (best == "" || c[k] > c[best]) best = k
          if (best == "") break
          printf "%s%s:%.1f", (i ? "," : ""), best, c[best] / r; delete c[best]
        }
        print ""
      }' "$trace" | tee -a "$out"
    rm -f "$trace"
  done
done

# One worker's core: what it stores per second of its own CPU.
for round in $(seq "$rounds"); do
  for body in metric batch100; do
    for s in core-http core-fast $([ "$body" = metric ] && echo core-noop core-calls); do
      measure "$s" "$body" 8 "core $body round=$round" -t 4 -c 8 -d "${seconds}s"
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo "fast_log load_end=${load_end// /,}" >>"$out"

# What was logged: at level 4 no line for a success, and no refusal anywhere.
for s in http-level4 fast-level4 fast-level9; do
  logs=("$work/$s"/panel/var/log/metric_cgi.log*)
  log=$(cat "${logs[@]}" 2>/dev/null | wc -c || true)
  # Lines of level 4 and below (warnings and errors).
  warnings=$(cat "${logs[@]}" 2>/dev/null | grep -c '^[^ ]* [^ ]* [^ ]* [0-9]* [^ ]* [0-4] ' || true)
  echo "fast_log logged $s log_bytes=$log warnings=$warnings" | tee -a "$out"
done
# wrk counts a refusal (200 with the XML error) as a success: none may have happened.
! cat "$work"/*/panel/var/log/metric_cgi.log* 2>/dev/null | grep -q 'metric_cgi: ' ||
  fail "the plug-in refused requests: $(cat "$work"/*/panel/var/log/metric_cgi.log* | grep -m 3 'metric_cgi: ')"
[ ! -s "$work/failed" ] || fail "stored metrics and answered requests differ: $(cat "$work/failed")"

# The tables.
num() { awk "BEGIN { printf \"$1\", $2 }"; } # num FORMAT EXPRESSION
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
lines() { grep "^$1 $2 round=[0-9]* $3 c=$4 " "$out" || true; } # lines LABEL BODY NAME CLIENTS
# mean LABEL BODY NAME CLIENTS FIELD: over the rounds.
mean() { lines "$1" "$2" "$3" "$4" | sed -n "s/.* $5=\([^ ]*\).*/\1/p" | awk '{ s += $1 } END { printf "%.3f", (NR ? s / NR : 0) }'; }
sum() { lines "$1" "$2" "$3" "$4" | sed -n "s/.* $5=\([^ ]*\).*/\1/p" | awk '{ s += $1 } END { print s + 0 }'; }
# ratios BODY NAME CLIENTS: the rounds' throughput against the reference's of the same round.
ratios() {
  local r a b list=
  for r in $(seq "$rounds"); do
    a=$(field rps "$(grep "^fast_log $1 round=$r $2 c=$3 " "$out")")
    b=$(field rps "$(grep "^fast_log $1 round=$r accesslog c=$3 " "$out")")
    list+="${list:+, }$(ratio "$a" "$b")"
  done
  echo "$list"
}
# cpu LABEL BODY NAME CLIENTS: µs of CPU per stored metric, "TOTAL FRONT MASTER WORKERS".
cpu() {
  local stored front master workers
  stored=$(sum "$@" stored)
  front=$(sum "$@" front_us) master=$(sum "$@" master_us) workers=$(sum "$@" workers_us)
  awk -v n="$stored" -v f="$front" -v m="$master" -v w="$workers" 'BEGIN {
    if (n == 0) n = 1; printf "%.1f %.1f %.1f %.1f\n", (f + m + w) / n, f / n, m / n, w / n }'
}
label() {
  case $1 in
    http-level4) echo "HTTP listener, QEVDRK_LOG_LEVEL=4" ;;
    fast-level4) echo "FastCGI behind nginx, QEVDRK_LOG_LEVEL=4" ;;
    fast-level9) echo "FastCGI behind nginx, QEVDRK_LOG_LEVEL=9 (the default)" ;;
    accesslog) echo "reference: nginx access log (1 worker)" ;;
    core-http) echo "HTTP listener, 1 worker" ;;
    core-fast) echo "FastCGI behind nginx, 1 worker" ;;
  esac
}
body_label() { [ "$1" = metric ] && echo "one metric" || echo "100 metrics"; }
table=$work/table.md
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($(uname -r)), load average"
  echo "$load_start at the start and $load_end at the end (1, 5, 15 minutes); wrk $seconds s per"
  echo "run, $rounds rounds, all servers up at once and loaded one after the other (in the reverse"
  echo "order every other round). req/s, metrics/s, p50 and p99 are the rounds' means; \"vs log\""
  echo "is each round's req/s against nginx's log in that round; CPU is per stored metric, all the"
  echo "server's processes (in front + master + workers):"
  echo
  echo "| Server | body | clients | req/s | metrics/s | p50 ms | p99 ms | errors | vs log | CPU µs/metric | CPU vs log |"
  echo "|--------|------|--------:|------:|----------:|-------:|-------:|-------:|-------:|--------------:|-----------:|"
  for body in metric batch100; do
    k=$(per_request "$body")
    for c in 8 32; do
      read -r ref_cpu _ < <(cpu fast_log "$body" accesslog "$c")
      for s in "${servers[@]}"; do
        rps=$(mean fast_log "$body" "$s" "$c" rps)
        read -r total front master workers < <(cpu fast_log "$body" "$s" "$c")
        parts="$total"
        [ "$s" = accesslog ] || parts+=" ($([ "$s" = http-level4 ] || echo "$front + ")$master + $workers)"
        echo "| $(label "$s") | $(body_label "$body") | $c | $(num %.0f "$rps") | $(num %.0f "$rps * $k") |" \
          "$(num %.2f "$(mean fast_log "$body" "$s" "$c" p50_ms)") | $(num %.2f "$(mean fast_log "$body" "$s" "$c" p99_ms)") |" \
          "$(sum fast_log "$body" "$s" "$c" errors) | $(ratios "$body" "$s" "$c") | $parts | $(ratio "$total" "$ref_cpu") |"
      done
    done
  done
  echo
  echo "System calls per request, strace -f on every process of the server (in front, master,"
  echo "workers) over $((sys_requests / 8 * 8)) requests of one metric and $((sys_requests / 4 / 8 * 8)) of 100, 8 curl clients each sending"
  echo "its share on one kept connection, in a run of their own; divided by the requests stored:"
  echo
  echo "| Server | body | calls/request | in front | master | workers | most frequent (per request) |"
  echo "|--------|------|--------------:|---------:|-------:|--------:|-----------------------------|"
  for body in metric batch100; do
    for s in http-level4 accesslog fast-level4; do
      l=$(grep "^syscalls $s $body " "$out")
      if [ "$s" = accesslog ]; then f=$(field nginx "$l") m=- w=-; else f=$(field nginx "$l") m=$(field master "$l") w=$(field workers "$l"); fi
      [ "$s" != http-level4 ] || f=-
      echo "| $(label "$s") | $(body_label "$body") | $(field per_request "$l") | $f | $m | $w |" \
        "$(field top "$l" | sed 's/,/, /g; s/:/ /g') |"
    done
  done
  echo
  echo "One worker's core (QEVDRK_WORKERS=1, wrk at 8 clients, $rounds rounds of $seconds s): the metrics"
  echo "stored per second of the worker's own CPU (its user + system time; the master's and the"
  echo "nginx in front's apart):"
  echo
  echo "| Server | body | metrics/s | worker's CPU busy | metrics per worker CPU-second | master µs/metric | nginx µs/metric |"
  echo "|--------|------|----------:|------------------:|------------------------------:|-----------------:|----------------:|"
  for body in metric batch100; do
    k=$(per_request "$body")
    for s in core-http core-fast; do
      stored_all=$(sum core "$body" "$s" 8 stored)
      w=$(sum core "$body" "$s" 8 workers_us)
      # wrk's own time of the runs: its requests over its rate.
      busy=$(lines core "$body" "$s" 8 | awk '{ r = $0; q = $0; sub(/.* requests=/, "", r); sub(/ .*/, "", r)
        sub(/.* rps=/, "", q); sub(/ .*/, "", q); if (q > 0) t += r / q } END { printf "%.3f", t }')
      read -r _ front master _ < <(cpu core "$body" "$s" 8)
      echo "| $(label "$s") | $(body_label "$body") | $(num %.0f "$(mean core "$body" "$s" 8 rps) * $k") |" \
        "$(num %.2f "$w / 1e6 / ($busy > 0 ? $busy : 1)") | $(num %.0f "$stored_all / ($w > 0 ? $w : 1) * 1e6") |" \
        "$master | $([ "$s" = core-http ] && echo - || echo "$front") |"
    done
  done
  echo
  # The listener's floors: its requests with the do-nothing plug-in and with a stored metric's
  # system calls alone, in the same rounds.
  us_each() { # us_each NAME FIELD: the worker's µs for each request (or metric stored)
    local n w
    n=$(sum core metric "$1" 8 "$2") w=$(sum core metric "$1" 8 workers_us)
    num %.1f "$w / ($n > 0 ? $n : 1)"
  }
  floor_us=$(us_each core-noop requests) calls_us=$(us_each core-calls requests)
  one_us=$(us_each core-http stored)
  echo "The same listener and one worker, in the same rounds, with the do-nothing plug-in"
  echo "(\`bench/noop_plugin.c\`): $(num %.0f "1e6 / $floor_us") requests per second of the worker's CPU, $floor_us µs each (the"
  echo "listener, libmicrohttpd and the kernel's TCP for a request and its reply); with a plug-in"
  echo "that makes a stored metric's system calls and nothing else (\`bench/calls_plugin.c\`: the"
  echo "token file's, the schema's and the spool directory's stats, the body read, the spool lock"
  echo "and its name, the spool file's name, the append, the counters under their lock, the"
  echo "reply): $(num %.0f "1e6 / $calls_us") a second, $calls_us µs each. A stored metric takes the worker $one_us µs:"
  echo "the calls $(num %.1f "$calls_us - $floor_us") µs of it, the plug-in's own work $(num %.1f "$one_us - $calls_us") µs; 20,000 a second leave 50 µs."
  echo
  # at_least NAME WANT BODY CLIENTS: the mean of the rounds' ratios against nginx's log.
  at_least() {
    local r
    r=$(ratios "$3" "$1" "$4" | tr -d ' ' | tr ',' '\n' | awk '{ s += $1 } END { printf "%.2f", s / NR }')
    echo "$r ($(awk -v r="$r" -v w="$2" 'BEGIN { print (r >= w ? "met" : "NOT met") }'))"
  }
  cpu_ratio() { # cpu_ratio NAME BODY CLIENTS
    local a b r
    read -r a _ < <(cpu fast_log "$2" "$1" "$3")
    read -r b _ < <(cpu fast_log "$2" accesslog "$3")
    r=$(ratio "$a" "$b")
    echo "$r ($(awk -v r="$r" 'BEGIN { print (r <= 4 ? "met" : "NOT met") }'))"
  }
  per_core() { # per_core NAME BODY WANT: metrics per second of the worker's CPU
    local n w r
    n=$(sum core "$2" "$1" 8 stored) w=$(sum core "$2" "$1" 8 workers_us)
    r=$(num %.0f "$n / ($w > 0 ? $w : 1) * 1e6")
    echo "$r ($(awk -v r="$r" -v w="$3" 'BEGIN { print (r >= w ? "met" : "NOT met") }'))"
  }
  echo "Targets, in this run:"
  echo
  echo "- the HTTP listener at level 4, at least 0.8 × nginx's log (the rounds' mean): one metric"
  echo "  $(at_least http-level4 0.8 metric 8) at 8 clients, $(at_least http-level4 0.8 metric 32) at 32; batches of 100"
  echo "  $(at_least http-level4 0.8 batch100 8) at 8, $(at_least http-level4 0.8 batch100 32) at 32;"
  echo "- its CPU per stored metric at most 4 × nginx's: one metric $(cpu_ratio http-level4 metric 8) at 8"
  echo "  clients, $(cpu_ratio http-level4 metric 32) at 32; batches $(cpu_ratio http-level4 batch100 8) and $(cpu_ratio http-level4 batch100 32);"
  echo "- FastCGI behind nginx at level 4, at least 0.7 × at 32 clients for one metric:"
  echo "  $(at_least fast-level4 0.7 metric 32);"
  echo "- per worker core, at least 20,000 single metrics a second and 200,000 in batches: the HTTP"
  echo "  listener $(per_core core-http metric 20000) and $(per_core core-http batch100 200000), FastCGI $(per_core core-fast metric 20000) and"
  echo "  $(per_core core-fast batch100 200000)."
  echo
  total=0
  for s in "${servers[@]}" core-http core-fast; do
    total=$((total + $(sum fast_log metric "$s" 8 stored) + $(sum fast_log metric "$s" 32 stored) +
      $(sum fast_log batch100 "$s" 8 stored) + $(sum fast_log batch100 "$s" 32 stored) +
      $(sum core metric "$s" 8 stored) + $(sum core batch100 "$s" 8 stored)))
  done
  echo "Every run's metrics were counted where they were stored ($total in all: the spool's lines,"
  echo "nginx's log lines times the metrics of each): each server stored every metric of the"
  echo "requests it answered 200, and only those and the requests on their way when wrk stopped."
  echo "The plug-in's log held $(field log_bytes "$(grep '^fast_log logged http-level4 ' "$out")") bytes for the HTTP listener at level 4,"
  echo "$(field log_bytes "$(grep '^fast_log logged fast-level4 ' "$out")") for FastCGI at level 4, $(field log_bytes "$(grep '^fast_log logged fast-level9 ' "$out")") at level 9 (16 MiB and the"
  echo "log moved aside from it at most)."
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
