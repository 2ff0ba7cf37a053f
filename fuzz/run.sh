#!/usr/bin/env bash
# Runs every fuzz target of the build in BUILD for SECONDS each, seeded from
# fuzz/corpus/<target>/, with a scratch corpus outside the repository. Any crash, leak,
# sanitizer report, timeout or broken property stops the run with a non-zero status and
# leaves the input that found it in the scratch directory (the path is printed).
#   fuzz/run.sh BUILD SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_payload fuzz_request fuzz_header_date fuzz_token_file fuzz_fast_lines)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/metric-fuzz-run-XXXXXX")
echo "fuzz: scratch corpus and findings in $scratch"
status=0
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "== $target, $seconds s"
  # The targets change their working directory, so every path they get is absolute.
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$scratch/$target-" \
      "$scratch/$target" "$PWD/fuzz/corpus/$target" >"$scratch/$target.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
      "$scratch/$target.log" | sed "s/^/$target /"
  else
    status=1
    echo "fuzz: $target found a fault; its log:"
    grep -vE '^#[0-9]+' "$scratch/$target.log" | tail -60
  fi
done
[ $status -eq 0 ] && rm -rf "$scratch"
exit $status
