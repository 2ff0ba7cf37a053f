#!/usr/bin/env bash
# The alerting rules of deploy/prometheus/: `promtool check rules` accepts every rules file,
# and `promtool test rules` passes every test file beside them (each alert firing with its
# annotations as written, and the cases that must stay quiet).
#   prometheus_test.sh DIR
set -euo pipefail
dir=$1
command -v promtool >/dev/null || { echo "FAIL: no promtool (scripts/deps.sh test installs prometheus)" >&2; exit 1; }
shopt -s nullglob
rules=() tests=()
for file in "$dir"/*.yml; do
  case $file in
    *.test.yml) tests+=("$file") ;;
    *) rules+=("$file") ;;
  esac
done
[ ${#rules[@]} -gt 0 ] || { echo "FAIL: no rules file in $dir" >&2; exit 1; }
[ ${#tests[@]} -gt 0 ] || { echo "FAIL: no test file in $dir" >&2; exit 1; }
promtool check rules "${rules[@]}"
# Every rules file has its tests: a test file names it in rule_files.
for file in "${rules[@]}"; do
  grep -qx "  - ${file##*/}" "${tests[@]}" || { echo "FAIL: no test file names ${file##*/}" >&2; exit 1; }
done
promtool test rules "${tests[@]}"
