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
  for c in metric uncounted floor noop static; do
    m=$(spawn $c median_us)
    label=$(case $c in
      metric) echo "metric_cgi.so, 200-byte metric, token check" ;;
      uncounted) echo "the same without its request counters (bench build)" ;;
      floor) echo "floor: loads jsoncpp, parses one document" ;;
      noop) echo "do-nothing plug-in" ;;
      static) echo "static C program (no runner)" ;;
    esac)
    echo "| $label | $m | $(spawn $c p90_us) | $(spawn $c p99_us) | $(spawn $c user_us) |" \
      "$(spawn $c sys_us) | $(ratio "$m" "$floor") | $(ratio "$m" "$noop") | $(ratio "$m" "$static") |"
  done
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
  echo "**Bodies of each shape**: 4 MiB bodies stored through the CGI runner, 5 runs each,"
  echo "against a plain 4 MiB object (targets: at most 3x its time and 2x its peak memory):"
  echo
  echo "| Body | median µs | peak RSS KiB | time vs plain | memory vs plain | targets |"
  echo "|------|----------:|-------------:|--------------:|----------------:|---------|"
  tplain=$(shape plain median_us)
  mplain=$(shape plain maxrss_kib)
  for c in plain array ndjson deep escapes; do
    label=$(case $c in
      plain) echo "one object, one 4 MiB string" ;;
      array) echo "an array of {\"a\":1}" ;;
      ndjson) echo "NDJSON of {\"a\":1}" ;;
      deep) echo "{\"a\":[1,1,...]}" ;;
      escapes) echo "a string of \\x01 bytes (six-byte escapes)" ;;
    esac)
    t=$(shape $c median_us)
    m=$(shape $c maxrss_kib)
    verdict="time $(at_most "$(ratio "$t" "$tplain")" 3), memory $(at_most "$(ratio "$m" "$mplain")" 2)"
    echo "| $label | $t | $m | $(ratio "$t" "$tplain") | $(ratio "$m" "$mplain") | $verdict |"
  done
  echo
  echo "The log after all of them: $(field log_bytes "$(grep '^shapes ' "$dir/shapes.txt")") bytes."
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
