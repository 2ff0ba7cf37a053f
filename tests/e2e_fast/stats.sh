#!/usr/bin/env bash
# The fast mode master's series, var/qevdrk_fcgi/fcgi.prom below the panel root, with the real
# runner behind nginx on a free port of 127.0.0.1 (tests/support/e2e_lib.sh) and the test
# plug-in (tests/e2e_fast/fast_plugin.cpp):
#   stats.sh SOURCE_DIR FAST_RUNNER PLUGIN TOKEN_TOOL TEST_PLUGIN
# Every step waits for the file to show what it must, polling a bounded number of times, and
# checks that version of the file with promtool.
set -euo pipefail
# A line of the runner's log, after the time it carries when it goes to no journal.
at='[0-9-]* [0-9:.]* [-+][0-9]* '

server=fast src=$1 runner=$2 plugin=$3 token_tool=$4 test_plugin=$5
source "$src/tests/support/e2e_lib.sh"

command -v promtool >/dev/null || fail "promtool is missing (Debian package prometheus)"
out=$work/out
mkdir -p "$out"
cp "$test_plugin" "$work/bin/fast_plugin.so"
as_user=$([ "$(id -u)" -eq 0 ] && echo nobody)
dir=$root/var/qevdrk_fcgi
prom=$dir/fcgi.prom
fake() { # fake OUT MODE [curl options...]
  local name=$1 mode=$2
  shift 2
  post "$out/$name" --max-time 20 -H "X-Fake-Mode: $mode" "$@"
}
# want LINES...: waits until fcgi.prom holds every line of every argument, then checks that
# version of the file with promtool.
want() {
  local lines missing line
  lines=$(printf '%s\n' "$@")
  for _ in $(seq 300); do
    cp "$prom" "$out/prom" 2>/dev/null || : >"$out/prom"
    missing=
    while IFS= read -r line; do
      grep -qxF "$line" "$out/prom" || missing=$line
    done <<<"$lines"
    [ -n "$missing" ] || break
    sleep 0.05
  done
  [ -z "$missing" ] || fail "fcgi.prom has no line '$missing': $(cat "$out/prom")"
  promtool check metrics <"$out/prom" >"$out/promtool" 2>&1 || fail "promtool: $(cat "$out/promtool")"
}
workers() { # workers LOADING IDLE BUSY RETIRING: the gauge's lines
  printf 'qevdrk_fcgi_workers{state="loading"} %s\nqevdrk_fcgi_workers{state="idle"} %s\n' "$1" "$2"
  printf 'qevdrk_fcgi_workers{state="busy"} %s\nqevdrk_fcgi_workers{state="retiring"} %s\n' "$3" "$4"
}
exits() { # exits RETIRED DIED KILLED
  printf 'qevdrk_fcgi_worker_exits_total{reason="%s"} %s\n' retired "$1" died "$2" killed "$3"
}
reloads() { # reloads OK FAILED
  printf 'qevdrk_fcgi_reloads_total{result="%s"} %s\n' ok "$1" failed "$2"
}
requests() { echo "qevdrk_fcgi_requests_total $1"; }
value() { sed -n "s/^$1 //p" "$out/prom"; } # value SERIES: in the file that want last saw
lock_free() { flock -n "$dir/master.lock" true; }

echo "== fast series: none through a link or in place of a directory; the runner serves anyway"
# name | what is put in place of var/qevdrk_fcgi
while IFS='|' read -r name make; do
  rm -rf "$dir" "$work/elsewhere"
  mkdir "$work/elsewhere"
  eval "$make"
  FAST_WORKERS=2 start_server "$work/bin/fast_plugin.so"
  fake "refused-$name" plain --data abc
  expect_status "$out/refused-$name" 200
  grep -q "^${at}qevdrk-fcgi: no series: cannot open var/qevdrk_fcgi/: it is a symbolic link or no directory$" \
    "$state/error.log" || fail "$name: no line for the refused directory"
  [ -z "$(ls -A "$work/elsewhere")" ] || fail "$name: written through the link: $(ls -A "$work/elsewhere")"
  stop_servers
done <<CASES
link|ln -s "$work/elsewhere" "$dir"
file|touch "$dir"
CASES
rm -rf "$dir"

echo "== fast series: the workers at start, in a directory and files of the master's"
FAST_WORKERS=3 FAST_TIMEOUT=4 start_server "$work/bin/fast_plugin.so"
want "$(workers 0 3 0 0)" "$(exits 0 0 0)" "$(reloads 0 0)" "$(requests 0)"
# Every family with its help and type, every label value present.
for family in workers:gauge worker_exits_total:counter reloads_total:counter requests_total:counter; do
  grep -q "^# HELP qevdrk_fcgi_${family%%:*} ." "$out/prom" || fail "no help for ${family%%:*}"
  grep -qx "# TYPE qevdrk_fcgi_${family%%:*} ${family#*:}" "$out/prom" || fail "no type for ${family%%:*}"
done
[ "$(grep -vc '^#' "$out/prom")" = 10 ] || fail "fcgi.prom has other series: $(cat "$out/prom")"
owner=${as_user:-$(id -un)}
[ "$(stat -c '%U %a' "$dir")" = "$owner 750" ] || fail "var/qevdrk_fcgi is $(stat -c '%U %a' "$dir")"
for file in fcgi.prom:640 master.lock:600; do
  [ "$(stat -c '%U %a' "$dir/${file%:*}")" = "$owner ${file#*:}" ] ||
    fail "${file%:*} is $(stat -c '%U %a' "$dir/${file%:*}")"
done
! lock_free || fail "master.lock is not held while the runner runs"
if [ -n "$as_user" ]; then
  # Another user in the files' group reads the series but cannot open the lock, so cannot hold
  # it and hide them from the readers who wait for the master's.
  group=$(stat -c %g "$dir/master.lock")
  other=(setpriv --reuid=daemon --regid="$group" --clear-groups)
  "${other[@]}" cat "$prom" >/dev/null || fail "the files' group cannot read fcgi.prom"
  ! "${other[@]}" flock -n -s "$dir/master.lock" true 2>"$out/other-lock.err" ||
    fail "another user could open master.lock"
  grep -q "Permission denied" "$out/other-lock.err" ||
    fail "another user's lock failed for another reason: $(cat "$out/other-lock.err")"
else
  echo "(not root: another user's open of master.lock is not tried)"
fi

echo "== fast series: the requests the workers accepted"
for i in $(seq 7); do
  fake "request-$i" plain --data abc
  expect_status "$out/request-$i" 200
done
want "$(requests 7)" "$(workers 0 3 0 0)"

echo "== fast series: a worker killed from outside died; its replacement is counted"
victim=$(pgrep -P "$fast_pid" | head -1)
kill -KILL "$victim"
want "$(exits 0 1 0)" "$(workers 0 3 0 0)"

echo "== fast series: a request past QEVDRK_TIMEOUT keeps its worker busy, then has it killed"
fake overrun sleep -H 'X-Fake-Seconds: 12' --data x &
client=$!
want "$(workers 0 2 1 0)" "$(requests 8)"
reap "$client" || fail "the overrun request's curl failed"
expect_status "$out/overrun" 500
want "$(exits 0 1 1)" "$(workers 0 3 0 0)"

echo "== fast series: SIGHUP: the reload completes, the workers before it retire"
kill -HUP "$fast_pid"
want "$(reloads 1 0)" "$(exits 3 1 1)" "$(workers 0 3 0 0)"

echo "== fast series: SIGHUP with a plug-in refused or not loadable: the reload failed"
# name | how the plug-in is spoilt | reloads failed after it
while IFS='|' read -r name spoil failed; do
  cp "$test_plugin" "$work/bin/fast_plugin.so"
  chmod 644 "$work/bin/fast_plugin.so"
  eval "$spoil"
  kill -HUP "$fast_pid"
  want "$(reloads 1 "$failed")" "$(workers 0 3 0 0)"
done <<CASES
writable by others|chmod 666 "$work/bin/fast_plugin.so"|1
not a plug-in|cp "$work/bin/qevdrk-fcgi" "$work/bin/fast_plugin.so"|2
CASES
# The workers that could not load the plug-in ended of their own: they died.
died=$(value 'qevdrk_fcgi_worker_exits_total{reason="died"}')
[ "$died" -gt 1 ] || fail "the workers that could not load the plug-in: $died died"
cp "$test_plugin" "$work/bin/fast_plugin.so"
chmod 644 "$work/bin/fast_plugin.so"
fake after-reloads plain --data abc
expect_status "$out/after-reloads" 200
want "$(requests 9)"

echo "== fast series: a second master on the same panel root writes none and serves"
QEVDRK_SOCKET=$sockets/second.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$work/bin/fast_plugin.so \
  QEVDRK_USER=$as_user QEVDRK_WORKERS=1 "$work/bin/qevdrk-fcgi" 2>"$out/second.err" &
second=$!
pids+=("$second")
for _ in $(seq 200); do
  [ -S "$sockets/second.sock" ] && grep -q 'no series' "$out/second.err" && break
  sleep 0.05
done
grep -q "^${at}qevdrk-fcgi: no series: another master holds var/qevdrk_fcgi/master.lock" "$out/second.err" ||
  fail "the second master's log: $(cat "$out/second.err")"
[ -S "$sockets/second.sock" ] || fail "the second master does not serve: $(cat "$out/second.err")"
kill -TERM "$second"
status=0
wait "$second" || status=$?
[ "$status" = 0 ] || fail "the second master exited with $status"
# Its stop left the file as the first master wrote it.
want "$(workers 0 3 0 0)" "$(requests 9)" "$(reloads 1 2)"

echo "== fast series: SIGTERM: the last counts written, the lock free"
kill -TERM "$fast_pid"
status=0
wait "$fast_pid" || status=$?
[ "$status" = 0 ] || fail "the fast runner exited with $status on SIGTERM"
lock_free || fail "master.lock is still held after the runner stopped"
# The lock is free, so this is the last version the master wrote.
want "$(workers 0 0 0 0)" "$(exits 6 "$died" 1)" "$(requests 9)" "$(reloads 1 2)"

finish_e2e fast.stats
