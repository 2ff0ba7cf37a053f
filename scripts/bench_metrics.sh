#!/usr/bin/env bash
# The cost of `qevdrk-spool metrics` on a backlog: 400 rotated files of 960 metric lines
# each (about 52 MiB) in a fresh panel root, run once without the verdicts' cache (the first
# run after an upgrade, or on a spool whose files are all new) and then again, when only the
# files that came since are read; beside it the same on an empty spool. Prints one line per
# figure: "metrics_cost CASE seconds=S" (the median of the runs of each case).
#   bench_metrics.sh TOOL [BASELINE_TOOL]
# With BASELINE_TOOL (another build of qevdrk-spool), its figures on the same spool follow,
# as "metrics_cost baseline CASE".
set -euo pipefail
tool=$1 baseline=${2:-}
files=${BENCH_METRICS_FILES:-400}
work=$(mktemp -d /tmp/qevdrk-bench-metrics.XXXXXX)
trap 'rm -rf "$work"' EXIT

panel() { # panel DIR FILES: a panel root with FILES rotated files
  mkdir -p "$1/var/qevdrk_metric" "$1/var/qevdrk_ship" "$1/etc"
  : >"$1/etc/qevdrk_tokens"
  [ "$2" = 0 ] && return
  local line
  line=$(printf '{"id":"%s","time":1797946270,"name":"panel.request","host":"web-1","value":12.5,"ip":"192.0.2.7","pad":"%s"}' \
    0b7e6c5e-2f4e-4c1a-9d55-0f3a8c1d2e77 "")
  { printf '#METRIC_HEADER:2026-12-22 13:31:10.123 +0000\n'; for _ in $(seq 960); do printf '%s\n' "$line"; done; } \
    >"$work/one"
  local now
  now=$(date +%s)
  for n in $(seq "$files"); do cp "$work/one" "$1/var/qevdrk_metric/metric_$((now - 10000 + n))"; done
}

seconds() { # seconds TOOL ROOT: the wall time of one run
  local start end
  start=$(date +%s.%N)
  "$1" metrics "$2" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

measure() { # measure LABEL TOOL
  local label=$1 bin=$2 first again empty
  rm -f "$work/backlog/var/qevdrk_ship/verdicts.json"
  first=$(for _ in 1 2 3; do rm -f "$work/backlog/var/qevdrk_ship/verdicts.json"; seconds "$bin" "$work/backlog"; echo; done | median)
  seconds "$bin" "$work/backlog" >/dev/null
  again=$(for _ in 1 2 3 4 5; do seconds "$bin" "$work/backlog"; echo; done | median)
  empty=$(for _ in 1 2 3 4 5; do seconds "$bin" "$work/empty"; echo; done | median)
  echo "metrics_cost ${label}first_run files=$files bytes=$(cat "$work/backlog"/var/qevdrk_metric/metric_* | wc -c) seconds=$first"
  echo "metrics_cost ${label}later_runs files=$files seconds=$again"
  echo "metrics_cost ${label}empty_spool seconds=$empty"
}

panel "$work/backlog" "$files"
panel "$work/empty" 0
measure "" "$tool"
[ -z "$baseline" ] || measure "baseline " "$baseline"
