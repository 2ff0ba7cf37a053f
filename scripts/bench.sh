#!/usr/bin/env bash
# `make bench`: the benchmark suite. Installs what it needs, builds Release with the
# benchmarks, then measures, each figure beside its baseline from the same run:
#   1. request cost, a fresh process per request (bench/spawn_bench): the real plug-in storing
#      a 200-byte metric with a token check, through the CGI runner, against a plug-in that only
#      parses one document with jsoncpp (the floor), a do-nothing plug-in, and a static C program;
#      a 4 MiB NDJSON batch sent plain, gzip and zstd; 4 MiB bodies of each shape (an array
#      and NDJSON of tiny objects, a long array, escape-heavy strings) against a plain object;
#      authorizing against token files of 1, 1,000 and 12,000 lines, CGI and fast mode; the
#      same metric with a 10-column schema at the endpoint
#   1f. peak memory (and time) of 4 MiB bodies of each shape, plain and gzip, through the CGI
#      runner (spawn_bench) and through the fast mode (bench/fcgi_peak: a one-worker runner
#      serving one request, stopped and reaped, its rusage carrying its worker's peak), against
#      a plain 4 MiB object
#   2. the save path inside one process (bench/save_bench, Google Benchmark) against one
#      open/write/close of the same line
#   3. requests/s and p50/p99 latency with wrk at 1, 8 and 32 clients: the CGI path behind
#      lighttpd and behind nginx with fcgiwrap, the fast mode behind nginx (default settings,
#      with QEVDRK_MAX_REQUESTS=1, and with the do-nothing plug-in), and nginx writing the
#      bodies to its own access log as the reference, one after the other in one run
#   3c. with BENCH_BASELINE_REV: the fast mode against that revision's, both up at once, the
#      wrk runs alternated
#   3d. system calls a fast-mode worker makes per stored metric (strace -c on its one worker,
#      the 200-byte metric sent straight to its socket), beside BENCH_BASELINE_REV's when set
#   3b. the fast mode's own HTTP listener and the fast mode behind nginx, the plug-in's log at
#      level 4 (and behind nginx at its default 9 too), beside nginx's access log, at 8 and 32
#      clients, for one metric and a batch of 100: requests/s, latency, CPU per stored metric,
#      system calls per request (strace, a run of its own), and one worker's metrics per
#      second of its CPU (scripts/bench_fast_log.sh, which writes its tables into
#      docs/benchmarks.md, with BENCH_ONLY set too)
#   4. peak memory of a request with a 1 MiB metric
#   5. a fast-mode worker's memory after 10,000 requests and after BENCH_MEMORY_REQUESTS
#      (1,000,000), sent straight to its socket by bench/fcgi_load (about a minute)
#   7. 10 concurrent requests of the costliest bodies through lighttpd (CGI): the sum of the
#      CGI processes' peaks (bench/peak_exec in the runner's place) against one plain 4 MiB
#      object's
#   8. a legitimate client's latency (wrk, 1 connection, the 200-byte metric) alone and beside
#      14 clients sending nested-array gzip bodies in a loop, fast mode behind nginx
#   6. shipping: metrics/s from rotated files into ClickHouse beside clickhouse-client, a
#      metric's delay to its row, and a load run of 8 panel roots into a replicated cluster
#      (scripts/bench_ship.sh, which writes its figures into docs/shipping.md)
#   9. `qevdrk-spool metrics` on 400 rotated files (52 MiB): its first run, which judges every
#      file, its later runs, which take the verdicts it remembered, and an empty spool
#      (scripts/bench_metrics.sh; with BENCH_BASELINE_REV, that revision's tool beside it)
# Servers run on free ports of 127.0.0.1 with fresh panel roots below a temporary directory
# and are stopped by process id. Writes the tables into docs/benchmarks.md (between the
# results markers) and the chart docs/benchmarks.png.
# Settings (environment or make variables):
#   BENCH_BUILD     build directory (default build-bench)
#   BENCH_SECONDS   seconds per wrk run (default 5)
#   BENCH_ROUNDS    rounds of the request-cost benchmark (default 1000)
#   BENCH_MEMORY_REQUESTS  requests of the worker memory step (default 1000000)
#   BENCH_BASELINE_REV  a revision of this repository (for instance 56643c9) whose runners and
#                   plug-in are built into build-bench-baseline and measured beside this
#                   build's: step 1's request cost against the floor, step 3c's fast mode (unset:
#                   skipped)
#   BENCH_ONLY      the steps to run, for instance "1f 7 8" (unset: all); with it set the
#                   figures are printed, and docs/benchmarks.md and the chart are left alone
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${BENCH_BUILD:-build-bench}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-1000}
memory_requests=${BENCH_MEMORY_REQUESTS:-1000000}
baseline_rev=${BENCH_BASELINE_REV:-}
only=${BENCH_ONLY:-}
# step ID: whether step ID is to run.
step() { [ -z "$only" ] || [[ " ${only//,/ } " == *" $1 "* ]]; }

scripts/deps.sh build bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQEVDRK_BENCH=ON >/dev/null
cmake --build "$build"
bin=$src/$build

# The baseline revision's runners and plug-in, built from `git archive` of that revision (the
# sources in build-bench-baseline/src, extracted again only when the revision changes).
base=
if [ -n "$baseline_rev" ]; then
  base_dir=$src/build-bench-baseline
  commit=$(git -C "$src" rev-parse --verify "$baseline_rev^{commit}")
  if [ "$(cat "$base_dir/revision" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$base_dir"
    mkdir -p "$base_dir/src"
    git -C "$src" archive "$commit" | tar -x -C "$base_dir/src"
    echo "$commit" >"$base_dir/revision"
  fi
  cmake -S "$base_dir/src" -B "$base_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$base_dir/build" --target metric_cgi qevdrk-cgi qevdrk-fcgi
  base=$base_dir/build
fi

work=$(mktemp -d /tmp/qevdrk-bench.XXXXXX)
chmod 755 "$work"
source "$src/tests/support/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

# As root, the servers' workers, the CGI and the fast mode's children run as "nobody".
user=$(id -un)
group=$(id -gn)
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  group=$(id -gn nobody)
fi

# A panel root with one token; prints the token.
make_panel() {
  local root=$1
  mkdir -p "$root/etc" "$root/var" "$root/www"
  "$bin/tools/qevdrk-token" --root "$root" --user "$user" add 2 bench 2>/dev/null
  [ "$(id -u)" -ne 0 ] || chown -R "$user:" "$root/etc" "$root/var"
}

# The 200-byte metric of every request, and a 1 MiB one.
body=$work/body200.json
printf '%s' '{"name":"panel.request","host":"web-01.example.net","duration_ms":12.5,"status":200,"path":"/api/v2/domains/example.net/records/www","agent":"metric-client/1.4.2 (linux; x86_64)","pad":"xxxxxxxxxxxx"}' >"$body"
[ "$(stat -c %s "$body")" = 200 ] || {
  echo "bench: the metric is $(stat -c %s "$body") bytes, not 200" >&2
  exit 1
}
mib=$work/body1m.json
{
  printf '{"name":"big","pad":"'
  head -c $((1048576 - 23)) /dev/zero | tr '\0' x
  printf '"}'
} >"$mib"
reply=$'Content-Type: application/json\n\n{"status":"success"}\n'
results=$work/results.txt
: >"$results"
note() { echo "$*" | tee -a "$results"; }

# The panel root of the request-cost steps (1 to 1f, 4), whose runner runs as the invoking user.
panel=$work/spawn
token=$(make_panel "$panel")
chown -R "$(id -un):" "$panel"  # spawn_bench runs the runner as the invoking user
env_common="QEVDRK_ROOT=$panel,REQUEST_METHOD=POST,CONTENT_LENGTH=200,REMOTE_ADDR=127.0.0.1,PATH=/usr/bin:/bin"
# The same panel's tokens with a 10-column schema at the endpoint, as `qevdrk-spool schema`
# writes it, for the metric's members (docs/shipping.md, "The schema at the endpoint").
schema_panel=$work/spawn-schema
mkdir -p "$schema_panel/var"
cp -a "$panel/etc" "$schema_panel/"
{
  echo '{"table":"qevdrk.metrics","columns":['
  printf '{"name":"%s","type":"%s"},\n' id String time DateTime name String \
    host 'LowCardinality(String)' duration_ms Float64 status UInt16 path String agent String \
    pad String
  echo '{"name":"ip","type":"String"}'
  echo ']}'
} >"$schema_panel/etc/qevdrk_schema.json"
chown -R "$(id -un):" "$schema_panel"
runner=$bin/runner/qevdrk-cgi

# Waits until the server on $1 answers HTTP and then checks one request's reply.
await_server() {
  local port=$1 tok=$2 want=$3 got=
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ] && break
    sleep 0.05
  done
  got=$(curl -s --http1.1 -H "Authorization: Bearer $tok" --data-binary "@$body" \
    "http://127.0.0.1:$port/metric" || true)
  if [ "$got" != "$want" ]; then
    echo "bench: the server on port $port replied '$got'" >&2
    cat "$work"/*/state/error.log >&2 2>/dev/null || true
    exit 1
  fi
}
load() { # load NAME PORT TOKEN
  local name=$1 port=$2 tok=$3 c line
  for c in 1 8 32; do
    line=$(BENCH_BODY=$body BENCH_TOKEN=$tok wrk -t $((c < 4 ? c : 4)) -c "$c" -d "${seconds}s" \
      -s "$src/bench/post.lua" "http://127.0.0.1:$port/metric" | grep '^RESULT')
    echo "load $name c=$c ${line#RESULT }" | tee -a "$work/load.txt"
  done
}
prepare() { # prepare NAME: a panel root and a state directory; prints the token
  local dir=$work/$1
  mkdir -p "$dir/state/www"
  touch "$dir/state/error.log"
  make_panel "$dir/panel"
  [ "$(id -u)" -ne 0 ] || chown -R "$user:" "$dir/state"
}
# start_lighttpd NAME RUNNER PORT: lighttpd with deploy/lighttpd.conf running RUNNER as the CGI,
# the plug-in at its own default log level, 9, as the fast mode below, where the file sets 4; on
# PORT, with the panel root and state of `prepare NAME`. Adds its pid to `pids`.
start_lighttpd() {
  local dir=$work/$1 cgi=$2 port=$3
  sed 's|^\( *"QEVDRK_LOG_LEVEL" => \)"4",$|\1"9",|' "$src/deploy/lighttpd.conf" >"$dir/state/lighttpd.conf"
  QEVDRK_PORT=$port QEVDRK_RUNNER=$cgi QEVDRK_ROOT=$dir/panel \
    QEVDRK_PLUGIN=$bin/metric/metric_cgi.so QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
    QEVDRK_DOCROOT=$dir/state/www QEVDRK_ERRORLOG=$dir/state/error.log \
    lighttpd -D -f "$dir/state/lighttpd.conf" 2>>"$dir/state/error.log" &
  pids+=("$!")
}
: >"$work/load.txt"

if step 1; then
  echo
  echo "== 1. request cost, one fresh process per request ($rounds rounds)"
  # With a baseline revision, its CGI runner with its plug-in and with this build's floor too,
  # interleaved with the rest, so that both ratios to the floor come from the same machine state.
  baseline_cases=()
  if [ -n "$base" ]; then
    baseline_cases=(--ratio base_metric/base_floor --ratio metric/base_metric
      "base_floor|$env_common,QEVDRK_PLUGIN=$bin/bench/bench_floor_plugin.so|$body|$base/runner/qevdrk-cgi"
      "base_metric|$env_common,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$base/metric/metric_cgi.so|$body|$base/runner/qevdrk-cgi")
  fi
  "$bin/bench/spawn_bench" --rounds "$rounds" --expect "$reply" \
    --ratio metric/floor --ratio metric/noop --ratio metric/static --ratio floor/noop \
    --ratio noop/static --ratio metric/uncounted --ratio uncounted/floor --ratio schema/metric \
    "static|$env_common|$body|$bin/bench/bench_static_reply" \
    "noop|$env_common,QEVDRK_PLUGIN=$bin/bench/bench_noop_plugin.so|$body|$runner" \
    "floor|$env_common,QEVDRK_PLUGIN=$bin/bench/bench_floor_plugin.so|$body|$runner" \
    "metric|$env_common,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so|$body|$runner" \
    "uncounted|$env_common,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/bench/bench_uncounted_plugin.so|$body|$runner" \
    "schema|${env_common/QEVDRK_ROOT=$panel/QEVDRK_ROOT=$schema_panel},HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so|$body|$runner" \
    "${baseline_cases[@]}" |
    tee "$work/spawn.txt"
  [ -z "$base" ] || echo "baseline revision=$baseline_rev commit=$(cat "$base_dir/revision")" |
    tee -a "$work/spawn.txt"
fi

if step 1b; then
  echo
  echo "== 1b. where the request's time goes: the request cut short after each stage"
  stage=$bin/bench/bench_stage_plugin.so
  stages=()
  for s in 0 1 2 3 4; do
    stages+=("stage$s|$env_common,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_BENCH_STAGE=$s,QEVDRK_PLUGIN=$stage|$body|$runner")
  done
  "$bin/bench/spawn_bench" --rounds $((rounds / 2)) \
    "floor|$env_common,QEVDRK_PLUGIN=$bin/bench/bench_floor_plugin.so|$body|$runner" "${stages[@]}" |
    tee "$work/stages.txt"
fi

if step 1d; then
  echo
  echo "== 1d. a health probe beside a refused request (no token), one fresh process each"
  # The probe must cost no more than a refusal: it is what a load balancer sends every second.
  health_env="QEVDRK_ROOT=$panel,REMOTE_ADDR=127.0.0.1,PATH=/usr/bin:/bin,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so"
  "$bin/bench/spawn_bench" --rounds $((rounds / 2)) --ratio health/refused \
    "refused|$health_env,REQUEST_METHOD=POST,CONTENT_LENGTH=200|$body|$runner" \
    "health|$health_env,REQUEST_METHOD=GET,PATH_INFO=/health|$body|$runner" |
    tee "$work/health.txt"
  for probe in refused health; do
    case $probe in
      refused) set -- REQUEST_METHOD=POST CONTENT_LENGTH=200 ;;
      health) set -- REQUEST_METHOD=GET PATH_INFO=/health ;;
    esac
    env -i QEVDRK_ROOT="$panel" REMOTE_ADDR=127.0.0.1 PATH=/usr/bin:/bin \
      QEVDRK_PLUGIN="$bin/metric/metric_cgi.so" "$@" strace -f -c -o "$work/strace.$probe" \
      "$runner" <"$body" >/dev/null
    echo "syscalls $probe $(tail -n 1 "$work/strace.$probe" | awk '{ print $4 }')" |
      tee -a "$work/health.txt"
  done
fi

if step 1c; then
  echo
  echo "== 1c. a 4 MiB NDJSON batch sent plain and compressed (gzip, zstd)"
  ndjson=$work/batch.ndjson
  awk 'BEGIN { for (i = 0; i < 40000; i++)
    printf "{\"name\":\"page.timing\",\"host\":\"web-%02d\",\"ms\":%d,\"path\":\"/shop/item/%d\",\"agent\":\"bench\"}\n",
      i % 17, (i * 7919) % 5000, i }' >"$ndjson"
  [ "$(stat -c %s "$ndjson")" -le 4194304 ] || {
    echo "bench: the batch is larger than 4 MiB" >&2
    exit 1
  }
  gzip -6 -c "$ndjson" >"$ndjson.gz"
  zstd -q -3 -c "$ndjson" >"$ndjson.zst"
  coded() { # coded NAME FILE [CODING]: a case of spawn_bench for the batch
    local env=${env_common/CONTENT_LENGTH=200/CONTENT_LENGTH=$(stat -c %s "$2")}
    [ -z "${3:-}" ] || env=$env,HTTP_CONTENT_ENCODING=$3
    echo "$1|$env,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so|$2|$runner"
  }
  "$bin/bench/spawn_bench" --rounds 10 --warmup 1 --expect "$reply" \
    --ratio batch_gzip/batch_plain --ratio batch_zstd/batch_plain \
    "$(coded batch_plain "$ndjson")" "$(coded batch_gzip "$ndjson.gz" gzip)" \
    "$(coded batch_zstd "$ndjson.zst" zstd)" | tee "$work/coding.txt"
  echo "batch bytes plain=$(stat -c %s "$ndjson") gzip=$(stat -c %s "$ndjson.gz") zstd=$(stat -c %s "$ndjson.zst")" |
    tee -a "$work/coding.txt"
fi

# 4 MiB bodies of each shape (step 1f, and the costliest of them in steps 7 and 8): the shapes
# whose cost a tree of the whole body, or a stored line quoting it, would multiply: arrays
# nested 500 deep (one metric's value, and a batch of them), many tiny items (numbers, empty
# objects, NDJSON), one long array inside one metric, and string bytes that each become a
# six-byte escape (\x01) or that the stored line keeps as six bytes (\xff, no UTF-8). Each also
# as gzip (-9), a few KiB to send. All but the plain object are refused (400 or 413: more
# values than a metric may have, more than 8 MiB to store, no object): what is measured is
# what the refusal costs.
limit=4194304
shapes=(plain nested nested_batch flat objects long ndjson escapes ff)
fill() { # fill NAME HEAD ITEM SEPARATOR TAIL: as many items as fit in 4 MiB
  awk -v head="$2" -v item="$3" -v sep="$4" -v tail="$5" -v limit=$limit 'BEGIN {
    n = int((limit - length(head) - length(tail) + length(sep)) / (length(item) + length(sep)))
    printf "%s", head
    for (i = 0; i < n; i++) printf "%s%s", (i ? sep : ""), item
    printf "%s", tail }' >"$work/shape_$1.json"
}
nest=$(printf '%500s' '' | tr ' ' '[')$(printf '%500s' '' | tr ' ' ']')
fill nested '{"a":[' "$nest" ',' ']}' # 4190 arrays nested 500 deep, as tests/runner/ceiling_test.sh
fill nested_batch '[' "$nest" ',' ']'
fill flat '[' '1' ',' ']'
fill objects '[' '{}' ',' ']'
fill long '{"a":[' '1' ',' ']}'
fill ndjson '' '{"a":1}' '\n' '\n'
# One string of bytes: "x"; \x01, a six-byte escape in the stored line; \xff, no UTF-8, kept as
# six bytes too.
for shape in plain:x escapes:$'\001' ff:$'\377'; do
  { printf '{"s":"'; head -c $((limit - 8)) /dev/zero | LC_ALL=C tr '\0' "${shape#*:}"; printf '"}'; } \
    >"$work/shape_${shape%%:*}.json"
done
for shape in "${shapes[@]}"; do gzip -9 -n -c "$work/shape_$shape.json" >"$work/shape_$shape.json.gz"; done

if step 1f; then
  echo
  echo "== 1f. 4 MiB bodies of each shape, plain and gzip: time and peak memory against a plain 4 MiB object"
  shaped() { # shaped NAME [gz]: a case of spawn_bench for the body of that shape
    local file=$work/shape_$1.json name=shape_$1 env
    [ -z "${2:-}" ] || { file=$file.gz name=${name}_gz; }
    env=${env_common/CONTENT_LENGTH=200/CONTENT_LENGTH=$(stat -c %s "$file")}
    [ -z "${2:-}" ] || env=$env,HTTP_CONTENT_ENCODING=gzip
    echo "$name|$env,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so|$file|$runner"
  }
  shape_cases=()
  for shape in "${shapes[@]}"; do
    shape_cases+=("$(shaped "$shape")" "$(shaped "$shape" gz)")
    [ "$shape" = plain ] || shape_cases+=(--ratio "shape_$shape/shape_plain" --ratio "shape_${shape}_gz/shape_plain")
  done
  "$bin/bench/spawn_bench" --rounds 5 --warmup 1 "${shape_cases[@]}" | tee "$work/shapes.txt"
  # The log of the panel holds a kibibyte of each body at most, whatever its size.
  echo "shapes log_bytes=$(stat -c %s "$panel/var/log/metric_cgi.log")" | tee -a "$work/shapes.txt"
  # The fast mode: a runner with one worker serving one request of each body, stopped and
  # reaped (bench/fcgi_peak), three times each; the largest peak.
  dir=$work/shapes_fast
  tok=$(prepare shapes_fast)
  for shape in "${shapes[@]}"; do
    for coding in plain gzip; do
      file=$work/shape_$shape.json name=shape_$shape
      [ "$coding" = plain ] || { file=$file.gz name=${name}_gz; }
      peak=0 statuses='' coded=()
      [ "$coding" = plain ] || coded=(HTTP_CONTENT_ENCODING=gzip)
      for _ in 1 2 3; do
        line=$(env -i PATH=/usr/bin:/bin QEVDRK_SOCKET="$dir/state/fcgi.sock" \
          QEVDRK_ROOT="$dir/panel" QEVDRK_PLUGIN="$bin/metric/metric_cgi.so" QEVDRK_WORKERS=1 \
          QEVDRK_USER="$([ "$(id -u)" -eq 0 ] && echo nobody)" \
          "$bin/bench/fcgi_peak" "$dir/state/fcgi.sock" "$file" "$bin/runner/qevdrk-fcgi" \
          REQUEST_METHOD=POST CONTENT_LENGTH="$(stat -c %s "$file")" REMOTE_ADDR=127.0.0.1 \
          "HTTP_AUTHORIZATION=Bearer $tok" \
          "${coded[@]}" 2>>"$dir/state/error.log")
        kib=$(sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p' <<<"$line")
        [ "$kib" -le "$peak" ] || peak=$kib
        statuses+="${statuses:+,}$(sed -n 's/.*status=\([0-9-]*\).*/\1/p' <<<"$line")"
      done
      echo "fast $name maxrss_kib=$peak status=$statuses" | tee -a "$work/shapes.txt"
    done
  done
  # What each body was answered, through the CGI runner.
  for shape in "${shapes[@]}"; do
    for file in "$work/shape_$shape.json" "$work/shape_$shape.json.gz"; do
      coding=
      [ "${file%.gz}" = "$file" ] || coding=gzip
      status=$(env -i QEVDRK_ROOT="$panel" REQUEST_METHOD=POST CONTENT_LENGTH="$(stat -c %s "$file")" \
        REMOTE_ADDR=127.0.0.1 PATH=/usr/bin:/bin HTTP_AUTHORIZATION="Bearer $token" \
        QEVDRK_PLUGIN="$bin/metric/metric_cgi.so" ${coding:+HTTP_CONTENT_ENCODING=$coding} \
        "$runner" <"$file" | sed -n '1s/^Status: \([0-9]*\).*/\1/p')
      echo "reply shape_$shape${coding:+_gz} status=${status:-200} bytes=$(stat -c %s "$file")" |
        tee -a "$work/shapes.txt"
    done
  done
fi

if step 1e; then
  echo
  echo "== 1e. authorizing a request against token files of 1, 1,000 and 12,000 lines"
  (cd "$work" && "$bin/bench/token_bench" 2000) | tee "$work/tokens.txt"
fi

if step 2; then
  echo
  echo "== 2. the save path inside one process"
  (cd "$work" && "$bin/bench/save_bench" --benchmark_min_time=1 \
    --benchmark_out="$work/save.csv" --benchmark_out_format=csv) | grep -E '^BM_|^-|^Bench'
fi

if step 4; then
  echo
  echo "== 4. peak memory of a request"
  "$bin/bench/spawn_bench" --rounds 20 --warmup 2 \
    "noop|$env_common,QEVDRK_PLUGIN=$bin/bench/bench_noop_plugin.so|$body|$runner" \
    "metric_200b|$env_common,HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so|$body|$runner" \
    "metric_1mib|${env_common/CONTENT_LENGTH=200/CONTENT_LENGTH=1048576},HTTP_AUTHORIZATION=Bearer $token,QEVDRK_PLUGIN=$bin/metric/metric_cgi.so|$mib|$runner" |
    tee "$work/memory.txt"
  grep -q '"pad":"xxx' "$panel"/var/qevdrk_metric/metric* || {
    echo "bench: the 1 MiB metric was not stored" >&2
    exit 1
  }
fi

if step 3; then
  echo
  echo "== 3. requests per second behind web servers ($seconds s per run)"
  # The CGI path behind lighttpd (mod_cgi), deploy/lighttpd.conf.
  tok=$(prepare lighttpd)
  port=$(free_port)
  start_lighttpd lighttpd "$runner" "$port"
  await_server "$port" "$tok" '{"status":"success"}'
  load cgi-lighttpd "$port" "$tok"
  stop_servers

  # The CGI path behind nginx and fcgiwrap, deploy/nginx.conf, the plug-in at level 9 too.
  tok=$(prepare nginx)
  dir=$work/nginx
  port=$(free_port)
  run_as=()
  [ "$(id -u)" -ne 0 ] || run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  setsid "${run_as[@]}" fcgiwrap -c 32 -s "unix:$dir/state/fcgiwrap.sock" 2>>"$dir/state/error.log" &
  groups+=("$!")
  sed -e "s|@PORT@|$port|g; s|@STATE@|$dir/state|g; s|@USER@|$user $group|g" \
    -e "s|@SOCKET@|$dir/state/fcgiwrap.sock|g; s|@RUNNER@|$runner|g" \
    -e "s|@ROOT@|$dir/panel|g; s|@PLUGIN@|$bin/metric/metric_cgi.so|g" \
    -e "s|fastcgi_param QEVDRK_LOG_LEVEL 4;|fastcgi_param QEVDRK_LOG_LEVEL 9;|" \
    "$src/deploy/nginx.conf" >"$dir/state/nginx.conf"
  for _ in $(seq 100); do [ -S "$dir/state/fcgiwrap.sock" ] && break; sleep 0.05; done
  nginx -c "$dir/state/nginx.conf" -g 'daemon off;' 2>>"$dir/state/error.log" &
  pids+=("$!")
  await_server "$port" "$tok" '{"status":"success"}'
  load cgi-nginx "$port" "$tok"
  stop_servers
fi

# The fast mode behind nginx, deploy/nginx-fast.conf.
fast() { # fast NAME RUNNER PLUGIN [VARIABLE=VALUE...]
  local name=$1 fast_runner=$2 plugin=$3 tok dir port
  shift 3
  tok=$(prepare "$name")
  dir=$work/$name
  port=$(free_port)
  start_fast_nginx "$src" "$fast_runner" "$plugin" "$dir" "$port" "$user" "$group" "$@"
  await_server "$port" "$tok" '{"status":"success"}'
  load "$name" "$port" "$tok"
  stop_servers
}
if step 3; then
  # With the plug-in and the default settings, with a process per request
  # (QEVDRK_MAX_REQUESTS=1), and with the do-nothing plug-in, which shows what the fast mode
  # itself costs.
  fast fast-nginx "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so"
  fast fast-isolated "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" QEVDRK_MAX_REQUESTS=1
  fast fast-noop "$bin/runner/qevdrk-fcgi" "$bin/bench/bench_noop_plugin.so"

  # The ceiling of any process per request here: every CPU forking and reaping empty children.
  "$bin/bench/bench_fork_ceiling" "$bin/metric/metric_cgi.so" "$seconds" |
    sed 's/^RESULT /fork_ceiling /' | tee "$work/fork.txt"

  # The reference: nginx alone, writing each body to its access log, bench/nginx-accesslog.conf.
  dir=$work/accesslog
  port=$(free_port)
  start_accesslog_nginx "$src" "$dir" "$port" "$user" "$group"
  await_server "$port" x '{"status":"success"}'
  load nginx-accesslog "$port" x
  stop_servers
  grep -q 'panel.request' "$dir/state/bodies.log" || {
    echo "bench: nginx did not log the bodies" >&2
    exit 1
  }
fi

if step 3c && [ -n "$base" ]; then
  echo
  echo "== 3c. the fast mode against revision $baseline_rev's, both up at once, runs alternated"
  # One server after the other in step 3 favours the later one at 1 client (the first fast
  # server of a run reads slow there); here both are up, and wrk loads them in turn, twice.
  tok_cur=$(prepare ab-current)
  tok_base=$(prepare ab-baseline)
  port_cur=$(free_port)
  start_fast_nginx "$src" "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" "$work/ab-current" \
    "$port_cur" "$user" "$group"
  port_base=$(free_port)
  start_fast_nginx "$src" "$base/runner/qevdrk-fcgi" "$base/metric/metric_cgi.so" "$work/ab-baseline" \
    "$port_base" "$user" "$group"
  await_server "$port_cur" "$tok_cur" '{"status":"success"}'
  await_server "$port_base" "$tok_base" '{"status":"success"}'
  : >"$work/ab.txt"
  for round in 1 2; do
    for c in 1 8 32; do
      for which in baseline current; do
        if [ "$which" = current ]; then p=$port_cur t=$tok_cur; else p=$port_base t=$tok_base; fi
        line=$(BENCH_BODY=$body BENCH_TOKEN=$t wrk -t $((c < 4 ? c : 4)) -c "$c" -d "${seconds}s" \
          -s "$src/bench/post.lua" "http://127.0.0.1:$p/metric" | grep '^RESULT')
        echo "ab $which c=$c round=$round ${line#RESULT }" | tee -a "$work/ab.txt"
      done
    done
  done
  stop_servers
fi

if step 3d; then
  echo
  echo "== 3d. system calls per stored metric in a fast-mode worker"
  # One worker, the requests straight to its socket over one connection at a time, so that
  # what strace counts is the worker's whole cost of each request and nothing else's.
  : >"$work/syscalls_fast.txt"
  for which in current ${base:+baseline}; do
    if [ "$which" = current ]; then from=$bin; else from=$base; fi
    tok=$(prepare "sys-$which")
    dir=$work/sys-$which
    QEVDRK_SOCKET=$dir/state/fcgi.sock QEVDRK_ROOT=$dir/panel QEVDRK_PLUGIN=$from/metric/metric_cgi.so \
      QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) QEVDRK_WORKERS=1 QEVDRK_LOG_LEVEL=4 \
      QEVDRK_MAX_REQUESTS=1000000 "$from/runner/qevdrk-fcgi" 2>>"$dir/state/error.log" &
    sys_pid=$!
    pids+=("$sys_pid")
    for _ in $(seq 100); do [ -S "$dir/state/fcgi.sock" ] && break; sleep 0.05; done
    sys_send() { # sys_send REQUESTS
      "$bin/bench/fcgi_load" "$dir/state/fcgi.sock" "$1" 1 "$body" '{"status":"success"}' \
        REQUEST_METHOD=POST CONTENT_LENGTH=200 REMOTE_ADDR=127.0.0.1 "HTTP_AUTHORIZATION=Bearer $tok" >/dev/null
    }
    sys_send 500 # the worker's first requests open what it keeps
    worker=$(pgrep -P "$sys_pid" | head -1)
    strace -c -f -p "$worker" -o "$work/strace.fast-$which" 2>/dev/null &
    tracer=$!
    sleep 0.5
    sys_send 2000
    kill -INT "$tracer"
    wait "$tracer" || true
    kill "$sys_pid"
    wait "$sys_pid" || true
    calls=$(tail -n 1 "$work/strace.fast-$which" | awk '{ print $4 }')
    echo "syscalls_fast $which calls=$calls requests=2000 per_request=$(awk -v c="$calls" 'BEGIN { printf "%.1f", c / 2000 }')" |
      tee -a "$work/syscalls_fast.txt"
    sed -n '3,12p' "$work/strace.fast-$which" | awk -v w="$which" '{ printf "syscalls_fast_top %s %s %.2f\n", w, $NF, $4 / 2000 }' |
      tee -a "$work/syscalls_fast.txt"
  done
fi

if step 3b; then
  echo
  echo "== 3b. the HTTP listener and the fast mode behind nginx against nginx's access log: rate, CPU, system calls, one worker's core"
  BENCH_DIR=$work BENCH_SECONDS=$seconds bash "$src/scripts/bench_fast_log.sh" "$build"
fi

if step 7; then
  echo
  echo "== 7. 10 concurrent requests of the costliest bodies through lighttpd (CGI)"
  # lighttpd runs bench/peak_exec in the runner's place, which records each CGI process's peak
  # and its start and end. One plain 4 MiB object three times, one after the other, then 10 at
  # once of: the nested-array metric as gzip (13 KiB, the body that took 344 MiB before the
  # bounds) and the body of the highest CGI peak of step 1f (when it ran).
  tok=$(prepare concurrent)
  dir=$work/concurrent
  printf '#!/bin/sh\nexec %s %s %s\n' "$bin/bench/peak_exec" "$dir/state/peaks.log" "$runner" \
    >"$dir/state/peak_cgi"
  chmod 755 "$dir/state/peak_cgi"
  port=$(free_port)
  start_lighttpd concurrent "$dir/state/peak_cgi" "$port"
  await_server "$port" "$tok" '{"status":"success"}'
  post() { # post FILE [CODING]: one request, its status printed
    curl -s --http1.1 --max-time 60 -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $tok" \
      ${2:+-H "Content-Encoding: $2"} --data-binary "@$1" "http://127.0.0.1:$port/metric" || echo 000
  }
  worst=
  if [ -f "$work/shapes.txt" ]; then
    worst=$(sed -n 's/^case \(shape_[a-z_]*\) .*maxrss_kib=\([0-9]*\).*/\2 \1/p' "$work/shapes.txt" |
      sort -n | tail -1 | cut -d' ' -f2)
  fi
  concurrent_bodies=(shape_nested_gz)
  [ -z "$worst" ] || [ "$worst" = shape_nested_gz ] || concurrent_bodies+=("$worst")
  : >"$dir/state/peaks.log"
  for _ in 1 2 3; do post "$work/shape_plain.json"; done >"$work/concurrent_plain.status"
  sed 's/^/plain /' "$dir/state/peaks.log" | tee "$work/concurrent.txt"
  for name in "${concurrent_bodies[@]}"; do
    file=$work/${name%_gz}.json coding=
    [ "${name%_gz}" = "$name" ] || { file=$file.gz coding=gzip; }
    : >"$dir/state/peaks.log"
    posts=()
    for _ in $(seq 10); do
      post "$file" $coding >>"$work/concurrent_$name.status" &
      posts+=("$!")
    done
    for p in "${posts[@]}"; do wait "$p" || true; done
    sed "s/^/$name /" "$dir/state/peaks.log" | tee -a "$work/concurrent.txt"
    echo "statuses $name $(sort "$work/concurrent_$name.status" | uniq -c | awk '{ printf "%s%sx%s", (NR > 1 ? "," : ""), $1, $2 }')" |
      tee -a "$work/concurrent.txt"
  done
  stop_servers
fi

if step 8; then
  echo
  echo "== 8. a legitimate client beside 14 abusive ones, fast mode behind nginx"
  # The fast mode with 4 workers behind nginx; wrk with 1 connection POSTs the 200-byte metric
  # for $seconds s alone, then again while wrk with 14 connections sends a 4 MiB body of nested
  # arrays as gzip in a loop (13 KiB each: the one-metric form of tests/runner/ceiling_test.sh,
  # then the batch form), one run after the other on the same server. wrk's timeout is 10 s, so
  # that no slow reply drops out of its latency figures.
  tok=$(prepare abuse)
  dir=$work/abuse
  port=$(free_port)
  start_fast_nginx "$src" "$bin/runner/qevdrk-fcgi" "$bin/metric/metric_cgi.so" "$dir" "$port" \
    "$user" "$group" QEVDRK_WORKERS=4
  await_server "$port" "$tok" '{"status":"success"}'
  legit() { # legit LABEL: the legitimate client's run
    local line
    line=$(BENCH_BODY=$body BENCH_TOKEN=$tok wrk -t 1 -c 1 -d "${seconds}s" --timeout 10s \
      -s "$src/bench/post.lua" "http://127.0.0.1:$port/metric" | grep '^RESULT')
    echo "legit $1 ${line#RESULT }" | tee -a "$work/abuse.txt"
  }
  : >"$work/abuse.txt"
  legit alone
  for name in shape_nested_gz shape_nested_batch_gz; do
    BENCH_BODY=$work/${name%_gz}.json.gz BENCH_TOKEN=$tok BENCH_ENCODING=gzip \
      wrk -t 2 -c 14 -d "$((seconds + 2))s" --timeout 10s -s "$src/bench/post.lua" \
      "http://127.0.0.1:$port/metric" >"$work/abusers_$name.txt" &
    abusers=$!
    sleep 1
    legit "$name"
    wait "$abusers" || true
    echo "abusers $name $(sed -n 's/^RESULT //p' "$work/abusers_$name.txt")" | tee -a "$work/abuse.txt"
    # The requests that nginx had already handed to the workers finish before the next run.
    sleep 3
  done
  # The abuse as it was first seen: 14 clients each sending the nested body once every 2 s
  # (about 94 KiB/s in all), not as fast as the server answers.
  paced=()
  for c in $(seq 14); do
    (
      until_s=$((SECONDS + seconds + 2))
      while [ "$SECONDS" -lt "$until_s" ]; do
        curl -s -o /dev/null --max-time 10 -H "Authorization: Bearer $tok" \
          -H 'Content-Encoding: gzip' --data-binary "@$work/shape_nested.json.gz" \
          "http://127.0.0.1:$port/metric" || true
        sleep 2
      done
    ) &
    paced+=("$!")
  done
  sleep 1
  legit paced_nested_gz
  for p in "${paced[@]}"; do wait "$p" || true; done
  sleep 1
  legit after
  echo "workers $(sed -n 's/.* with \([0-9]*\) workers.*/\1/p' "$dir/state/error.log" | head -1)" |
    tee -a "$work/abuse.txt"
  stop_servers
fi

if step 5; then
  echo
  echo "== 5. a fast-mode worker's memory after 10000 and after $memory_requests requests"
  # Two workers that never retire, the requests sent straight to the socket over 4 connections.
  dir=$work/memory
  tok=$(prepare memory)
  QEVDRK_SOCKET=$dir/state/fcgi.sock QEVDRK_ROOT=$dir/panel QEVDRK_PLUGIN=$bin/metric/metric_cgi.so \
    QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) QEVDRK_WORKERS=2 \
    QEVDRK_MAX_REQUESTS=$((2 * memory_requests)) \
    "$bin/runner/qevdrk-fcgi" 2>>"$dir/state/error.log" &
  fast_pid=$!
  pids+=("$fast_pid")
  for _ in $(seq 100); do [ -S "$dir/state/fcgi.sock" ] && break; sleep 0.05; done
  send() { # send REQUESTS
    "$bin/bench/fcgi_load" "$dir/state/fcgi.sock" "$1" 4 "$body" '{"status":"success"}' \
      REQUEST_METHOD=POST CONTENT_LENGTH=200 REMOTE_ADDR=127.0.0.1 "HTTP_AUTHORIZATION=Bearer $tok"
  }
  worker_memory() { # worker_memory LABEL: pid and resident set of each worker
    local pid
    for pid in $(pgrep -P "$fast_pid" | sort -n); do
      echo "worker $1 pid=$pid rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
    done
  }
  started=$(date +%s)
  send 10000 | sed 's/^RESULT /memory_load first /' | tee "$work/worker_memory.txt"
  worker_memory first | tee -a "$work/worker_memory.txt"
  send $((memory_requests - 10000)) | sed 's/^RESULT /memory_load rest /' | tee -a "$work/worker_memory.txt"
  worker_memory last | tee -a "$work/worker_memory.txt"
  echo "memory_step seconds=$(($(date +%s) - started)) requests=$memory_requests" |
    tee -a "$work/worker_memory.txt"
  stop_servers
fi

if step 6; then
  echo
  echo "== 6. shipping into ClickHouse: rate, delay, load (scripts/bench_ship.sh, figures in docs/shipping.md)"
  bash "$src/scripts/bench_ship.sh" "$build" | tee "$work/ship.txt"
fi

if step 9; then
  echo
  echo "== 9. qevdrk-spool metrics on a backlog of 400 rotated files (scripts/bench_metrics.sh)"
  if [ -n "$base" ]; then
    cmake --build "$base/" --target qevdrk-spool >/dev/null
    bash "$src/scripts/bench_metrics.sh" "$bin/tools/qevdrk-spool" "$base/tools/qevdrk-spool"
  else
    bash "$src/scripts/bench_metrics.sh" "$bin/tools/qevdrk-spool"
  fi | tee "$work/metrics_cost.txt"
fi

echo
if [ -n "$only" ]; then
  echo "== results of steps $only (BENCH_ONLY: docs/benchmarks.md and the chart left alone)"
  cat "$work"/*.txt
  exit 0
fi
echo "== results"
# The raw figures stay in $build/bench-results, so that the report can be made again from them:
#   BENCH_DIR=build-bench/bench-results scripts/bench_report.sh docs/benchmarks.md docs/benchmarks.png
rm -rf "$bin/bench-results"
mkdir -p "$bin/bench-results"
cp "$work"/*.txt "$work"/*.csv "$bin/bench-results/"
BENCH_DIR=$work BENCH_ROUNDS=$rounds bash "$src/scripts/bench_report.sh" "$src/docs/benchmarks.md" "$src/docs/benchmarks.png"
