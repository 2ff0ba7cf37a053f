#!/usr/bin/env bash
# The runner as a web server runs it: settings in its environment, the body on standard
# input, the reply on standard output, causes on standard error.
#   runner_test.sh RUNNER FAKE_PLUGIN NO_ENTRY_PLUGIN
set -uo pipefail

runner=$1 fake=$2 no_entry=$3
work=$(mktemp -d /tmp/qevdrk-runner.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/panel
mkdir -p "$root" "$work/bin"
# The default plug-in is metric_cgi.so beside the runner.
cp "$runner" "$work/bin/qevdrk-cgi"
cp "$fake" "$work/bin/metric_cgi.so"

fail_reply='Status: 500 Internal Server Error\nContent-Type: text/plain\n\nInternal Server Error'
failures=0

# name | QEVDRK_ROOT | QEVDRK_PLUGIN | FAKE_PLUGIN_MODE | exit status | reply | stderr (ERE)
while IFS='|' read -r name set_root set_plugin mode want_status want_reply want_err; do
  [ -z "$name" ] && continue
  want_reply=$(printf '%b' "$want_reply")
  # A body of 1 MiB that the plug-in never reads: the writer must still see all of it taken.
  head -c 1048576 /dev/zero |
    env -i CONTENT_LENGTH=1048576 QEVDRK_ROOT="$set_root" QEVDRK_PLUGIN="$set_plugin" \
      FAKE_PLUGIN_MODE="$mode" HTTP_QEVDRK_ROOT=/ "$work/bin/qevdrk-cgi" one two \
      >"$work/out" 2>"$work/err"
  statuses=("${PIPESTATUS[@]}")
  problems=()
  [ "${statuses[0]}" = 0 ] || problems+=("the body was not drained (writer status ${statuses[0]})")
  [ "${statuses[1]}" = "$want_status" ] || problems+=("exit status ${statuses[1]}, wanted $want_status")
  [ "$(cat "$work/out")" = "$want_reply" ] || problems+=("reply '$(cat "$work/out")'")
  if [ -z "$want_err" ]; then
    [ -s "$work/err" ] && problems+=("stderr '$(cat "$work/err")'")
  else
    [ "$(wc -l <"$work/err")" = 1 ] && grep -Eq "^qevdrk-cgi: $want_err" "$work/err" ||
      problems+=("stderr '$(cat "$work/err")'")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: ${problems[*]}"
    failures=$((failures + 1))
  fi
done <<CASES
reply passes through, plug-in in the root|$root||args|0|Content-Type: text/plain\n\ncwd=$root\nargv=one two|
explicit plug-in path|$root|$fake|args|0|Content-Type: text/plain\n\ncwd=$root\nargv=one two|
stdio output is flushed|$root||stdio|0|Content-Type: text/plain\n\nbuffered by stdio|
exit() in qevmain keeps the reply|$root||exit|0|Content-Type: text/plain\n\nthen exit|
status outside 0..255 becomes 1|$root||status|1|Content-Type: text/plain\n\npartial|
non-standard exception|$root||throw-int|1|$fail_reply|qevmain of '.*' threw an exception that is not a std::exception$
standard exception|$root||throw-std|1|$fail_reply|qevmain of '.*' threw: broken$
fatal signal|$root||abort|134|$fail_reply|plug-in died of signal 6$
no qevmain|$root|$no_entry|args|1|$fail_reply|plug-in '$no_entry' has no qevmain$
plug-in missing|$root|$work/bin/missing.so|args|1|$fail_reply|cannot load plug-in '$work/bin/missing.so': 
relative plug-in path|$root|bin/metric_cgi.so|args|1|$fail_reply|QEVDRK_PLUGIN 'bin/metric_cgi.so' is not an absolute path$
no root|||args|1|$fail_reply|QEVDRK_ROOT is not set$
relative root|panel||args|1|$fail_reply|QEVDRK_ROOT 'panel' is not an absolute path$
missing root|$work/none||args|1|$fail_reply|cannot enter QEVDRK_ROOT '$work/none': No such file or directory$
CASES
[ "$failures" = 0 ]
