#!/usr/bin/env bash
# The report of `make bench`: reads the raw results that scripts/bench.sh left in $BENCH_DIR,
# prints the tables with their ratios and the targets, writes the tables into DOC between the
# lines "<!-- results -->" and "<!-- /results -->", and draws the chart PNG with gnuplot.
#   BENCH_DIR=... bench_report.sh DOC PNG
set -euo pipefail
doc=$1 png=$2
dir=${BENCH_DIR:?}

field() { # field NAME LINE: the value of NAME=... in LINE
  sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"
}
spawn() { field "$2" "$(grep "^case $1 " "$dir/spawn.txt")"; }
memory() { field maxrss_kib "$(grep "^case $1 " "$dir/memory.txt")"; }
stage() { field median_us "$(grep "^case $1 " "$dir/stages.txt")"; }
load() { field "$3" "$(grep "^load $1 c=$2 " "$dir/load.txt")"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "NOT met") }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b ? "met" : "NOT met") }'; }
save_ns() { # the real time per iteration of a save_bench benchmark, in ns
  awk -F, -v n="\"$1\"" '$1 == n { t = $3; u = $5 } END {
    if (u == "us") t *= 1000; else if (u == "ms") t *= 1e6; printf "%.0f", t }' "$dir/save.csv"
}

table=$dir/tables.md
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($(uname -r))."
  echo
  echo "**Request cost**, a fresh process per request through the CGI runner (\`qevdrk-cgi\`),"
  echo "${BENCH_ROUNDS:-1000} runs of each case, interleaved:"
  echo
  echo "| Case | median µs | p90 µs | p99 µs | user µs | sys µs | vs floor | vs no-op | vs static |"
  echo "|------|----------:|-------:|-------:|--------:|-------:|---------:|---------:|----------:|"
  floor=$(spawn floor median_us) noop=$(spawn noop median_us) static=$(spawn static median_us)
  for c in metric schema uncounted floor noop static; do
    m=$(spawn $c median_us)
    [ -n "$m" ] || continue # a run from before the case
    label=$(case $c in
      metric) echo "metric_cgi.so, 200-byte metric, token check" ;;
      schema) echo "the same with a 10-column schema at the endpoint" ;;
      uncounted) echo "the same without its request counters (bench build)" ;;
      floor) echo "floor: loads jsoncpp, parses one document" ;;
      noop) echo "do-nothing plug-in" ;;
      static) echo "static C program (no runner)" ;;
    esac)
    echo "| $label | $m | $(spawn $c p90_us) | $(spawn $c p99_us) | $(spawn $c user_us) |" \
      "$(spawn $c sys_us) | $(ratio "$m" "$floor") | $(ratio "$m" "$noop") | $(ratio "$m" "$static") |"
  done
  # The baseline revision (BENCH_BASELINE_REV), when it ran: its runner with its plug-in, and
  # with this build's floor, in the same rounds.
  base_rev=$(field revision "$(grep '^baseline ' "$dir/spawn.txt" || true)")
  if [ -n "$base_rev" ]; then
    bfloor=$(spawn base_floor median_us)
    for c in base_metric base_floor; do
      m=$(spawn $c median_us)
      label=$(case $c in
        base_metric) echo "revision $base_rev: its metric_cgi.so through its runner" ;;
        base_floor) echo "revision $base_rev: the floor through its runner" ;;
      esac)
      echo "| $label | $m | $(spawn $c p90_us) | $(spawn $c p99_us) | $(spawn $c user_us) |" \
        "$(spawn $c sys_us) | $(ratio "$m" "$bfloor") (its floor) | $(ratio "$m" "$noop") | $(ratio "$m" "$static") |"
    done
  fi
  echo
  echo "**Where the request's time goes**: the plug-in's request cut short after each stage"
  echo "(\`bench/stage_plugin.cpp\`, the plug-in's own code), each stage's cost the difference to"
  echo "the one before, as a share of the floor:"
  echo
  echo "| Stage | median µs | vs floor | this stage |"
  echo "|-------|----------:|---------:|-----------:|"
  sfloor=$(stage floor)
  prev=$sfloor
  for s in 0 1 2 3 4; do
    m=$(stage stage$s)
    label=$(case $s in
      0) echo "0 plug-in loaded (code, libraries, relocations), reply" ;;
      1) echo "1 + log opened, first line (time zone read, log file opened)" ;;
      2) echo "2 + bearer token checked (token file, SHA-256)" ;;
      3) echo "3 + body read and parsed, two log lines" ;;
      4) echo "4 + saved (spool lock, rotation tests, append), last log lines: the whole request" ;;
    esac)
    echo "| $label | $m | $(ratio "$m" "$sfloor") | $(awk -v a="$m" -v b="$prev" -v f="$sfloor" \
      'BEGIN { printf "%+.1f%%", 100 * (a - b) / f }') |"
    prev=$m
  done
  echo
  health() { field "$2" "$(grep "^case $1 " "$dir/health.txt")"; }
  syscalls() { sed -n "s/^syscalls $1 //p" "$dir/health.txt"; }
  hr=$(health refused median_us) hh=$(health health median_us)
  echo "**The health URL**: a probe (\`GET /metric/health\`, no token) beside a refused request"
  echo "(no token), each in a fresh process through the CGI runner; the probe must cost no more:"
  echo
  echo "| Request | median µs | system calls | vs refused |"
  echo "|---------|----------:|-------------:|-----------:|"
  echo "| refused | $hr | $(syscalls refused) | 1.00 |"
  echo "| health | $hh | $(syscalls health) | $(ratio "$hh" "$hr") ($(at_most "$hh" "$(awk -v r="$hr" 'BEGIN { print r * 1.05 }')")) |"
  echo
  coding() { field "$2" "$(grep "^case $1 " "$dir/coding.txt")"; }
  bytes() { field "$1" "$(grep '^batch bytes ' "$dir/coding.txt")"; }
  echo "**Compressed bodies**: a 4 MiB NDJSON batch ($(bytes plain) bytes, 40,000 metrics) sent"
  echo "plain and compressed, decoded and stored through the CGI runner, 10 runs each:"
  echo
  echo "| Body | bytes sent | median µs | peak RSS KiB | vs plain |"
  echo "|------|-----------:|----------:|-------------:|---------:|"
  cplain=$(coding batch_plain median_us)
  for c in plain gzip zstd; do
    m=$(coding batch_$c median_us)
    echo "| $c | $(bytes $c) | $m | $(coding batch_$c maxrss_kib) | $(ratio "$m" "$cplain") |"
  done
  echo
  shape() { field "$2" "$(grep "^case shape_$1 " "$dir/shapes.txt")"; }
  fast_peak() { field maxrss_kib "$(grep "^fast shape_$1 " "$dir/shapes.txt")"; }
  replied() { field status "$(grep "^reply shape_$1 " "$dir/shapes.txt")"; }
  sent() { field bytes "$(grep "^reply shape_$1 " "$dir/shapes.txt")"; }
  echo "**Bodies of each shape**: 4 MiB bodies (decoded), plain and as gzip (-9), through the CGI"
  echo "runner (\`spawn_bench\`, 5 runs each, interleaved) and through the fast mode (the peak of"
  echo "the worker that served the request: \`bench/fcgi_peak\` starts \`qevdrk-fcgi\` with one"
  echo "worker, sends one request, stops and reaps the runner, whose rusage carries the largest"
  echo "peak of the processes it reaped; the largest of 3), against a plain 4 MiB object sent"
  echo "plain through the same runner. Targets: peak memory at most 2 × the plain object's (the"
  echo "two strings of escaped bytes at most 3 ×) through both runners; time at most 3 × (CGI):"
  echo
  echo "| Body | sent bytes | reply | CGI median µs | CGI peak KiB | fast peak KiB | CGI time vs plain | CGI memory vs plain | fast memory vs plain | targets |"
  echo "|------|-----------:|------:|--------------:|-------------:|--------------:|------------------:|--------------------:|---------------------:|---------|"
  tplain=$(shape plain median_us)
  mplain=$(shape plain maxrss_kib)
  fplain=$(fast_peak plain)
  memory_verdicts=()
  for c in plain nested nested_batch flat objects long ndjson escapes ff; do
    label=$(case $c in
      plain) echo "one object, one 4 MiB string" ;;
      nested) echo "{\"a\":[...]} of 4190 arrays nested 500 deep" ;;
      nested_batch) echo "a batch of 4190 arrays nested 500 deep" ;;
      flat) echo "[1,1,...]" ;;
      objects) echo "[{},{},...]" ;;
      long) echo "{\"a\":[1,1,...]}" ;;
      ndjson) echo "NDJSON of {\"a\":1}" ;;
      escapes) echo "a string of \\x01 bytes (six-byte escapes)" ;;
      ff) echo "a string of \\xff bytes (no UTF-8, six bytes stored)" ;;
    esac)
    bound=2
    case $c in escapes | ff) bound=3 ;; esac
    for z in "" _gz; do
      t=$(shape "$c$z" median_us)
      m=$(shape "$c$z" maxrss_kib)
      f=$(fast_peak "$c$z")
      cm=$(ratio "$m" "$mplain") fm=$(ratio "$f" "$fplain")
      verdict="memory $(at_most "$cm" $bound) / $(at_most "$fm" $bound), time $(at_most "$(ratio "$t" "$tplain")" 3)"
      memory_verdicts+=("$(at_most "$cm" $bound)" "$(at_most "$fm" $bound)")
      echo "| $label${z:+, gzip} | $(sent "$c$z") | $(replied "$c$z") | $t | $m | $f | $(ratio "$t" "$tplain") | $cm | $fm | $verdict |"
    done
  done
  echo
  echo "The log after all of them: $(field log_bytes "$(grep '^shapes ' "$dir/shapes.txt")") bytes."
  echo
  # Step 7: the CGI processes of 10 requests at once through lighttpd.
  conc() { grep "^$1 exec " "$dir/concurrent.txt"; }
  peak_sum() { conc "$1" | sed 's/.*maxrss_kib=\([0-9]*\).*/\1/' | awk '{ s += $1 } END { print s + 0 }'; }
  peak_max() { conc "$1" | sed 's/.*maxrss_kib=\([0-9]*\).*/\1/' | sort -n | tail -1; }
  at_once() { # the most of the body's processes that ran at the same time
    conc "$1" | sed 's/.*start_us=\([0-9]*\) end_us=\([0-9]*\).*/\1 \2/' | awk '
      { s[NR] = $1; e[NR] = $2 }
      END { best = 0; for (i = 1; i <= NR; i++) { n = 0
        for (j = 1; j <= NR; j++) if (s[j] <= s[i] && e[j] > s[i]) n++
        if (n > best) best = n }
        print best }'
  }
  one_plain=$(peak_max plain)
  echo "**10 requests at once through lighttpd (CGI)**: \`deploy/lighttpd.conf\` running"
  echo "\`bench/peak_exec\` in the runner's place, which records each CGI process's peak resident"
  echo "set (\`wait4\`) and its start and end; the sum of the peaks of 10 requests sent at once,"
  echo "against one plain 4 MiB object's peak (the largest of 3 sent one after the other, $one_plain"
  echo "KiB). Target: at most 10 ×:"
  echo
  echo "| Body | replies | at once | sum of peaks KiB | largest peak KiB | vs one plain request | target |"
  echo "|------|---------|--------:|-----------------:|-----------------:|---------------------:|--------|"
  concurrent_verdicts=()
  for name in $(sed -n 's/^statuses \([^ ]*\) .*/\1/p' "$dir/concurrent.txt"); do
    sum=$(peak_sum "$name")
    r=$(ratio "$sum" "$one_plain")
    concurrent_verdicts+=("$name:$r:$(at_most "$r" 10)")
    echo "| ${name#shape_} | $(sed -n "s/^statuses $name //p" "$dir/concurrent.txt") | $(at_once "$name") |" \
      "$sum | $(peak_max "$name") | $r | $(at_most "$r" 10) |"
  done
  echo
  # Step 8: the legitimate client beside 14 abusive ones.
  legit() { field "$2" "$(grep "^legit $1 " "$dir/abuse.txt")"; }
  abusers() { field "$2" "$(grep "^abusers $1 " "$dir/abuse.txt")"; }
  alone=$(legit alone p50_ms)
  echo "**A legitimate client beside 14 abusive ones**: the fast mode behind nginx,"
  echo "\`QEVDRK_WORKERS=$(sed -n 's/^workers //p' "$dir/abuse.txt")\`; wrk with one connection POSTs the 200-byte metric"
  echo "(${BENCH_SECONDS:-5} s, timeout 10 s) alone, then while wrk with 14 connections POSTs a 4 MiB body of"
  echo "nested arrays as gzip in a loop (refused with 413 or 400), then alone again; one run, one server."
  echo "Target: the legitimate client's median at most 5 × its median alone:"
  echo
  echo "| Run | legitimate req/s | p50 ms | p99 ms | p50 vs alone | abusive req/s | abusive p50 ms | abusive requests (not 2xx) | target |"
  echo "|-----|-----------------:|-------:|-------:|-------------:|--------------:|---------------:|------------------------------:|--------|"
  abuse_verdicts=()
  for run in alone shape_nested_gz shape_nested_batch_gz paced_nested_gz after; do
    label=$(case $run in
      alone) echo "alone" ;;
      shape_nested_gz) echo "beside 14 sending {\"a\":[...]} nested 500 deep, gzip" ;;
      shape_nested_batch_gz) echo "beside 14 sending a batch nested 500 deep, gzip" ;;
      paced_nested_gz) echo "beside 14 each sending {\"a\":[...]} nested 500 deep, gzip, once every 2 s (about 94 KiB/s in all)" ;;
      after) echo "alone again, after them" ;;
    esac)
    p=$(legit $run p50_ms)
    r=$(ratio "$p" "$alone")
    case $run in
      shape_*)
        abuse_verdicts+=("$run:$r:$(at_most "$r" 5)")
        echo "| $label | $(legit $run rps) | $p | $(legit $run p99_ms) | $r | $(abusers $run rps) |" \
          "$(abusers $run p50_ms) | $(abusers $run requests) ($(abusers $run errors)) | $(at_most "$r" 5) |" ;;
      paced_*)
        abuse_verdicts+=("$run:$r:$(at_most "$r" 5)")
        echo "| $label | $(legit $run rps) | $p | $(legit $run p99_ms) | $r | about 7 | | | $(at_most "$r" 5) |" ;;
      *) echo "| $label | $(legit $run rps) | $p | $(legit $run p99_ms) | $r | | | | |" ;;
    esac
  done
  echo
  echo "**Token file**: authorizing one request (\`bench/token_bench\`), CGI (the file read and"
  echo "parsed, in a fresh process, less the fork) and fast mode (the parsed file kept):"
  echo
  grep '^|' "$dir/tokens.txt"
  echo
  echo "**Save path** inside one process (Google Benchmark, \`bench/save_bench\`):"
  echo
  echo "| Benchmark | ns per save | vs bare write |"
  echo "|-----------|------------:|--------------:|"
  bare=$(save_ns BM_BareWrite)
  echo "| Save(), log level 9 as the plug-in logs (render, lock, rotation tests, append, log line) | $(save_ns BM_Save/log_level:9) | $(ratio "$(save_ns BM_Save/log_level:9)" "$bare") |"
  echo "| Save(), logging off | $(save_ns BM_Save/log_level:0) | $(ratio "$(save_ns BM_Save/log_level:0)" "$bare") |"
  echo "| open/write/close of the same line | $bare | 1.00 |"
  echo
  echo "**Load**, wrk POSTing the 200-byte metric with a token, $(
    sed -n 's/.*requests=\([0-9]*\).*/\1/p' "$dir/load.txt" | awk '{ s += $1 } END { print s }'
  ) requests in all:"
  echo
  echo "| Server | clients | req/s | p50 ms | p99 ms | errors | vs CGI lighttpd | vs nginx access log |"
  echo "|--------|--------:|------:|-------:|-------:|-------:|----------------:|--------------------:|"
  for s in cgi-lighttpd cgi-nginx fast-nginx fast-isolated fast-noop nginx-accesslog; do
    label=$(case $s in
      cgi-lighttpd) echo "CGI path, lighttpd mod_cgi" ;;
      cgi-nginx) echo "CGI path, nginx + fcgiwrap" ;;
      fast-nginx) echo "fast mode, nginx + qevdrk-fcgi, default settings" ;;
      fast-isolated) echo "fast mode, QEVDRK_MAX_REQUESTS=1 (a process per request)" ;;
      fast-noop) echo "fast mode with the do-nothing plug-in" ;;
      nginx-accesslog) echo "reference: nginx access log (1 worker)" ;;
    esac)
    for c in 1 8 32; do
      r=$(load $s $c rps)
      echo "| $label | $c | $r | $(load $s $c p50_ms) | $(load $s $c p99_ms) |" \
        "$(load $s $c errors) | $(ratio "$r" "$(load cgi-lighttpd $c rps)") |" \
        "$(ratio "$r" "$(load nginx-accesslog $c rps)") |"
    done
  done
  echo
  if [ -s "$dir/ab.txt" ]; then
    # ab WHICH C FIELD: the requests of both rounds (requests), or the mean of a figure
    ab() { grep "^ab $1 c=$2 " "$dir/ab.txt" | sed "s/.* $3=\([^ ]*\).*/\1/" |
      awk -v f="$3" '{ s += $1; n++ } END { if (f == "requests") print s; else printf "%.3f", s / n }'; }
    echo "**The fast mode against revision $base_rev's**: both behind nginx at their defaults, up at"
    echo "once, wrk loading them in turn (revision $base_rev first), ${BENCH_SECONDS:-5} s per run, two rounds; the"
    echo "requests of both rounds and the mean of their p50 and p99:"
    echo
    echo "| Clients | requests, this build | requests, $base_rev | ratio | p50 ms, this build | p50 ms, $base_rev | p99 ms, this build | p99 ms, $base_rev |"
    echo "|--------:|---------------------:|------------------:|------:|-------------------:|----------------:|-------------------:|----------------:|"
    for c in 1 8 32; do
      echo "| $c | $(ab current $c requests) | $(ab baseline $c requests) |" \
        "$(ratio "$(ab current $c requests)" "$(ab baseline $c requests)") |" \
        "$(ab current $c p50_ms) | $(ab baseline $c p50_ms) | $(ab current $c p99_ms) | $(ab baseline $c p99_ms) |"
    done
    echo
  fi
  if [ -s "$dir/syscalls_fast.txt" ]; then
    # sys WHICH: system calls per stored metric
    sys() { sed -n "s/^syscalls_fast $1 .*per_request=\([^ ]*\).*/\1/p" "$dir/syscalls_fast.txt"; }
    echo "**System calls per stored metric** in a fast-mode worker (strace -c on its one worker over"
    echo "2,000 requests of the 200-byte metric sent straight to its socket, one at a time):"
    echo
    echo "| Build | calls per request |"
    echo "|-------|------------------:|"
    echo "| this build | $(sys current) |"
    [ -z "$(sys baseline)" ] || echo "| $base_rev | $(sys baseline) |"
    echo
  fi
  echo "**Peak memory** of one request (maximum resident set of the process):"
  echo
  echo "| Case | peak RSS KiB | vs 200-byte metric | vs no-op |"
  echo "|------|-------------:|-------------------:|---------:|"
  for c in metric_1mib metric_200b noop; do
    label=$(case $c in
      metric_1mib) echo "metric_cgi.so, 1 MiB metric" ;;
      metric_200b) echo "metric_cgi.so, 200-byte metric" ;;
      noop) echo "do-nothing plug-in" ;;
    esac)
    echo "| $label | $(memory $c) | $(ratio "$(memory $c)" "$(memory metric_200b)") |" \
      "$(ratio "$(memory $c)" "$(memory noop)") |"
  done
  echo
  wm() { # wm first|last: the largest resident set of the workers, KiB
    grep "^worker $1 " "$dir/worker_memory.txt" | sed 's/.*rss_kib=//' | sort -n | tail -1
  }
  wm_requests=$(field requests "$(grep '^memory_step ' "$dir/worker_memory.txt")")
  wm_seconds=$(field seconds "$(grep '^memory_step ' "$dir/worker_memory.txt")")
  echo "**A fast-mode worker's memory** (resident set, the larger of two workers that never"
  echo "retire; the requests sent straight to the socket by \`bench/fcgi_load\`, $wm_requests in"
  echo "$wm_seconds s):"
  echo
  echo "| After | worker RSS KiB | vs after 10,000 |"
  echo "|-------|---------------:|----------------:|"
  echo "| 10,000 requests | $(wm first) | 1.00 |"
  echo "| $wm_requests requests | $(wm last) | $(ratio "$(wm last)" "$(wm first)") |"
  same=$(diff <(grep '^worker first ' "$dir/worker_memory.txt" | sed 's/ rss_kib=.*//; s/first//') \
    <(grep '^worker last ' "$dir/worker_memory.txt" | sed 's/ rss_kib=.*//; s/last//') >/dev/null &&
    echo "the same two processes" || echo "NOT the same processes")
  echo
  echo "Measured on $same."
  echo
  echo "**Targets:**"
  echo
  fr=$(ratio "$(spawn metric median_us)" "$floor")
  echo "- CGI path at most 1.10 × the jsoncpp floor: $fr, $(at_most "$fr" 1.10)"
  ur=$(ratio "$(spawn uncounted median_us)" "$floor")
  cr=$(awk -v a="$fr" -v b="$ur" 'BEGIN { printf "%+.2f", a - b }')
  echo "- the request counters add at most 0.01 to that ratio: $fr against $ur without them," \
    "$cr, $(awk -v d="$cr" 'BEGIN { print (d <= 0.01 ? "met" : "NOT met") }')"
  gr=$(ratio "$(coding batch_gzip median_us)" "$cplain")
  echo "- a 4 MiB gzip NDJSON batch at most 1.3 × the same batch plain: $gr, $(at_most "$gr" 1.3)"
  for c in 8 32; do
    f=$(load fast-nginx $c rps)
    a=$(ratio "$f" "$(load cgi-lighttpd $c rps)")
    b=$(ratio "$f" "$(load nginx-accesslog $c rps)")
    echo "- fast mode at $c clients: $a × the CGI path behind lighttpd (at least 4: $(at_least "$a" 4))," \
      "$b × nginx's access log (at least 0.5: $(at_least "$b" 0.5)$([ "$c" = 32 ] &&
        echo "; aim 0.75: $(at_least "$b" 0.75)")), p99 $(load fast-nginx $c p99_ms) ms"
  done
  mr=$(ratio "$(wm last)" "$(wm first)")
  echo "- a worker's memory after $wm_requests requests: $mr × after 10,000 (within 10 %:" \
    "$(awk -v r="$mr" 'BEGIN { print (r <= 1.10 && r >= 0.90 ? "met" : "NOT met") }'))"
  met=0 missed=0
  for v in "${memory_verdicts[@]}"; do [ "$v" = met ] && met=$((met + 1)) || missed=$((missed + 1)); done
  echo "- peak memory of the 4 MiB bodies of each shape, plain and gzip, at most 2 × a plain 4 MiB" \
    "object's (3 × for the escaped strings), CGI and fast mode: $met of $((met + missed)) met$(
      [ "$missed" = 0 ] || echo ", $missed NOT met (the table above)")"
  for v in "${concurrent_verdicts[@]}"; do
    IFS=: read -r name r verdict <<<"$v"
    echo "- 10 requests at once of ${name#shape_} through lighttpd: the sum of the CGI processes'" \
      "peaks $r × one plain 4 MiB request's (at most 10: $verdict)"
  done
  for v in "${abuse_verdicts[@]}"; do
    IFS=: read -r name r verdict <<<"$v"
    echo "- a legitimate client's median beside 14 clients sending ${name#shape_}: $r × alone" \
      "(at most 5: $verdict)"
  done
  if [ -n "$base_rev" ]; then
    br=$(ratio "$(spawn base_metric median_us)" "$bfloor")
    d=$(awk -v a="$fr" -v b="$br" 'BEGIN { printf "%+.2f", a - b }')
    echo "- the CGI request against the floor beside revision $base_rev's: $fr against $br, $d" \
      "(at most +0.02: $(awk -v d="$d" 'BEGIN { print (d <= 0.02 ? "met" : "NOT met") }'))"
    if [ -s "$dir/ab.txt" ]; then
      for c in 1 8 32; do
        fb=$(ratio "$(ab current $c requests)" "$(ab baseline $c requests)")
        echo "- the fast mode at $c client$([ "$c" = 1 ] || echo s) against revision $base_rev's: $fb ×" \
          "its requests, p50 $(ab current $c p50_ms) against $(ab baseline $c p50_ms) ms (at least" \
          "0.95, within this machine's noise between alternated runs: $(at_least "$fb" 0.95))"
      done
    fi
  fi
  ceiling=$(field rate "$(cat "$dir/fork.txt")")
  echo
  echo "For scale: this machine forks, runs and reaps at most $ceiling empty processes per" \
    "second with every one of its CPUs doing nothing else (\`bench/fork_ceiling.c\`, from a" \
    "process with the plug-in loaded); the fast mode with a process per request" \
    "(QEVDRK_MAX_REQUESTS=1) reaches $(load fast-isolated 32 rps) at 32 clients, with the" \
    "do-nothing plug-in and long-lived workers $(load fast-noop 32 rps)."
} >"$table"
cat "$table"

# The chart: requests per second and p99 latency against concurrency.
data=$dir/chart.dat
for s in cgi-lighttpd cgi-nginx fast-nginx fast-isolated fast-noop nginx-accesslog; do
  echo "\"$s\""
  for c in 1 8 32; do echo "$c $(load $s $c rps) $(load $s $c p99_ms)"; done
  echo
  echo
done >"$data"
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,560 noenhanced font "sans,11"
set output "$png"
set multiplot layout 1,2 title "metric_cgi against concurrent clients (wrk, 200-byte POST)"
set xlabel "concurrent clients"
set logscale x 2
set xtics ("1" 1, "8" 8, "32" 32)
set grid
set key left top
set title "requests per second"
set ylabel "requests per second"
plot for [i=0:5] "$data" index i using 1:2 with linespoints lw 2 pt 7 title columnheader(1)
set title "p99 latency"
set ylabel "p99 latency, ms (log scale)"
set logscale y
set key left top
plot for [i=0:5] "$data" index i using 1:3 with linespoints lw 2 pt 7 title columnheader(1)
unset multiplot
GNUPLOT
echo "chart: $png"

# The tables into the document, between the markers.
if grep -q '^<!-- results -->$' "$doc" 2>/dev/null; then
  awk -v table="$table" '
    /^<!-- results -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- \/results -->$/ { skip = 0 }
    !skip { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
  echo "tables: $doc"
else
  echo "bench: $doc has no results markers; tables left in $table" >&2
fi
