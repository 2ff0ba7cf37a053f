#!/usr/bin/env bash
# The fast mode's own end-to-end cases: qevdrk-fcgi behind nginx on a free port of 127.0.0.1
# (tests/support/e2e_lib.sh), with the real plug-in and with a test plug-in that crashes, stays
# silent, sleeps, leaves the body unread, leaks, moves, grows or loads slowly on request:
#   e2e_fast.sh SOURCE_DIR FAST_RUNNER PLUGIN TOKEN_TOOL TEST_PLUGIN CUT_SHORT_CLIENT HOSTILE_PEER
#               SLOW_PEERS KEEP_CLIENT
# TEST_PLUGIN is tests/e2e_fast/fast_plugin.cpp, CUT_SHORT_CLIENT tests/e2e_fast/fcgi_cut_short.c,
# a FastCGI client that breaks off in the middle of a request, HOSTILE_PEER
# tests/e2e_fast/fcgi_hostile.c, a peer that stalls, floods or claims huge parameters,
# SLOW_PEERS tests/e2e_fast/fcgi_slow.c, slow peers in numbers with real requests among them,
# KEEP_CLIENT tests/e2e_fast/fcgi_keep.c, requests one after another on one connection. The CGI path's cases run against
# the fast mode through tests/e2e/e2e.sh (e2e.fast, e2e.fast.isolated).
set -euo pipefail
# A line of the runner's log, after the time it carries when it goes to no journal.
at='[0-9-]* [0-9:.]* [-+][0-9]* '

server=fast src=$1 runner=$2 plugin=$3 token_tool=$4 test_plugin=$5 cut_short=$6 hostile=$7
slow=$8 keep=$9
source "$src/tests/support/e2e_lib.sh"

good=$(token add 2 client)
out=$work/out
mkdir -p "$out"

echo "== fast: a plug-in that cannot be loaded stops the runner from starting"
stop_servers
as_user=$([ "$(id -u)" -eq 0 ] && echo nobody)
# name | plug-in | line
while IFS='|' read -r name plugin_path line; do
  status=0
  QEVDRK_SOCKET=$state/$name.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$plugin_path \
    QEVDRK_USER=$as_user timeout 20 "$work/bin/qevdrk-fcgi" 2>"$out/$name.err" || status=$?
  [ "$status" = 1 ] || fail "$name: the fast runner exited with $status, wanted 1"
  grep -q "^${at}qevdrk-fcgi: $line" "$out/$name.err" || fail "$name: $(cat "$out/$name.err")"
done <<CASES
missing|$work/bin/missing.so|cannot load plug-in '$work/bin/missing.so'
not-a-plug-in|$work/bin/qevdrk-token|cannot load plug-in '$work/bin/qevdrk-token'
CASES
# To the journal (JOURNAL_STREAM names the stream its standard error is), a line carries no
# time of its own: the journal stamps it.
: >"$out/journal.err"
JOURNAL_STREAM=$(stat -c '%d:%i' "$out/journal.err") QEVDRK_SOCKET=$state/journal.sock \
  QEVDRK_ROOT=$root QEVDRK_PLUGIN=$work/bin/missing.so QEVDRK_USER=$as_user \
  timeout 20 "$work/bin/qevdrk-fcgi" 2>>"$out/journal.err" || true
grep -q "^qevdrk-fcgi: cannot load plug-in '$work/bin/missing.so'" "$out/journal.err" ||
  fail "journal: $(cat "$out/journal.err")"
if [ "$(id -u)" -eq 0 ]; then
  echo "== fast: as root, the runner refuses to start without a user to run the plug-in as"
  if QEVDRK_SOCKET=$state/root.sock QEVDRK_ROOT=$root QEVDRK_USER= \
    timeout 10 "$work/bin/qevdrk-fcgi" 2>"$out/root.err"; then
    fail "the fast runner started as root"
  fi
  grep -q "set QEVDRK_USER" "$out/root.err" || fail "the runner's message: $(cat "$out/root.err")"
fi

cp "$test_plugin" "$work/bin/fast_plugin.so"
# A sanitizer build would catch the test plug-in's SIGSEGV and exit instead of dying of it.
asan_options=${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0
FAST_WORKERS=2 FAST_TIMEOUT=2 FAST_ASAN_OPTIONS=$asan_options \
  start_server "$work/bin/fast_plugin.so"
fake() { # fake OUT MODE [curl options...]
  local name=$1 mode=$2
  shift 2
  post "$out/$name" --max-time 20 -H "X-Fake-Mode: $mode" "$@"
}

echo "== fast: workers that crash, stay silent or overrun get the client a 500"
# name | mode | line in the error log
while IFS='|' read -r name mode line; do
  fake "$name" "$mode" -H 'X-Fake-Seconds: 5' --data x
  expect_status "$out/$name" 500
  grep -q "^${at}qevdrk-fcgi: worker [0-9]* $line" "$state/error.log" ||
    fail "$name: no line '$line' in the error log"
  fake "$name-after" plain --data abc
  expect_status "$out/$name-after" 200
  grep -q '^body=3 pid=' "$out/$name-after.body" || fail "$name: the next request failed"
done <<CASES
crash|segv|died of SIGSEGV (signal 11) during a request; the client gets a 500
silent|silent|gave no reply (qevmain returned 0)
overrun|sleep|killed after 2 s during a request; the client gets a 500
CASES

echo "== fast: a connection kept (FCGI_KEEP_CONN) serves request after request; the 500 on it too"
# A fresh runner, on which nginx keeps no connection yet: a worker keeps one connection at a
# time. Each case's connection is closed before the next one's begins (fcgi_keep waits for its
# end).
stop_servers
FAST_WORKERS=2 FAST_TIMEOUT=2 FAST_HEAD_TIMEOUT=1 FAST_ASAN_OPTIONS=$asan_options \
  start_server "$work/bin/fast_plugin.so"
log_lines=$(wc -l <"$state/error.log")
# keep | the requests' modes | what each got, and the end (fcgi_keep.c) | line in the error log
while IFS='|' read -r asked modes expected line; do
  "$keep" "$sockets/fcgi.sock" "$asked" "$modes" >"$out/keep.txt" || fail "keep $modes: fcgi_keep failed"
  [ "$(tr '\n' ';' <"$out/keep.txt")" = "$expected" ] ||
    fail "keep $asked $modes: got '$(tr '\n' ';' <"$out/keep.txt")', not '$expected'"
  [ -z "$line" ] || grep -q "^${at}qevdrk-fcgi: worker [0-9]* $line" "$state/error.log" ||
    fail "keep $modes: no line '$line' in the error log"
done <<CASES
1|plain,echo,plain,plain|1 200 -;2 200 -;3 200 -;4 200 -;end eof;|
0|plain,plain|1 200 -;2 gone;|
1|plain,segv,plain|1 200 -;2 500 closing;3 gone;|died of SIGSEGV (signal 11) during a request; the client gets a 500
1|plain,leak,plain|1 200 -;2 200 closing;3 gone;|retires after request [0-9]*: a request left a descriptor open
2|plain,plain|1 200 -;2 200 -;end eof;|
CASES
# The last case's connection, left idle, was closed at its deadline, QEVDRK_HEAD_TIMEOUT (1 s
# here) after its request, without a line: nothing was lost.
! tail -n +$((log_lines + 1)) "$state/error.log" | grep 'sent no request' ||
  fail "an idle kept connection was closed with a line"
stop_servers
FAST_WORKERS=2 FAST_TIMEOUT=2 FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"

echo "== fast: every request gets its body whole"
head -c 1048576 /dev/zero >"$work/mib"
for i in $(seq 8); do
  fake "whole-$i" plain --data-binary "@$work/mib"
  expect_status "$out/whole-$i" 200
  grep -q '^body=1048576 pid=' "$out/whole-$i.body" || fail "whole-$i: $(cat "$out/whole-$i.body")"
done

echo "== fast: a body reaches the plug-in byte for byte, in memory or in a file of its own"
# 65536 bytes and less are kept in memory and written into the worker's standard input; more go
# into a memory file of their own. A small body after a large one, and the other way round.
for size in 1 65535 65536 65537 1048576 7 300000 65536 0 5; do
  head -c "$size" /dev/urandom >"$work/echo-$size"
  fake "echo-$size" echo --data-binary "@$work/echo-$size"
  expect_status "$out/echo-$size" 200
  cmp -s "$work/echo-$size" "$out/echo-$size.body" || fail "echo-$size: the body came back changed"
done

echo "== fast: a body the plug-in leaves unread is drained, the reply goes through"
head -c $((6 * 1048576)) /dev/zero >"$work/six-mib"
for i in $(seq 3); do
  fake "unread-$i" unread --data-binary "@$work/six-mib"
  expect_status "$out/unread-$i" 200
  [ "$(cat "$out/unread-$i.body")" = unread ] || fail "unread-$i: $(cat "$out/unread-$i.body")"
done

echo "== fast: no more requests at once than QEVDRK_WORKERS (2)"
rm -rf "$root/var/running"
waiting=()
for i in $(seq 6); do
  fake "bound-$i" sleep -H 'X-Fake-Seconds: 1' --data x &
  waiting+=("$!")
done
for pid in "${waiting[@]}"; do reap "$pid" || fail "a client's curl failed"; done
for i in $(seq 6); do
  expect_status "$out/bound-$i" 200
  grep -Eq '^running=[12]$' "$out/bound-$i.body" || fail "bound-$i: $(cat "$out/bound-$i.body")"
done
grep -q '^running=2$' "$out"/bound-*.body || fail "no two requests ran side by side"

echo "== fast: peers that stall, flood or claim huge parameters hold no worker and kill none"
# 4 workers; each hostile case takes all 4 at once, or repeats a stream that once aborted the
# worker reading it, while a real request must still be served. A worker's death, a retirement
# for its memory or a worker replaced shows in the log and in the workers' pids.
stop_servers
FAST_WORKERS=4 FAST_TIMEOUT=3 FAST_HEAD_TIMEOUT=1 FAST_MAX_MEMORY=128M \
  FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"
# Every worker waits for a connection before a case begins.
for _ in $(seq 100); do [ "$(pgrep -c -P "$fast_pid")" = 4 ] && break; sleep 0.05; done
workers=$(pgrep -P "$fast_pid" | sort | tr '\n' ' ')
log_lines=$(wc -l <"$state/error.log")
# name | hostile peer's arguments | line in the error log
while IFS='|' read -r name args line; do
  # shellcheck disable=SC2086 # a list of arguments
  "$hostile" "$sockets/fcgi.sock" $args &
  peer=$!
  sleep 0.5
  # The peer holds on longer than the request may take: the request is served only if the
  # workers the peer took were freed.
  fake "$name" plain --max-time 8 --data abc
  expect_status "$out/$name" 200
  grep -q '^body=3 pid=' "$out/$name.body" || fail "$name: $(cat "$out/$name.body")"
  reap "$peer" || fail "$name: the hostile peer failed"
  grep -q "^${at}qevdrk-fcgi: worker [0-9]*: $line" "$state/error.log" || fail "$name: no line '$line'"
done <<CASES
stalled begin|stall 4 15|a connection sent no request within 1 s; closed
stalled parameters|params 4 15|a connection sent no request within 1 s; closed
management flood|values 4 15|refused a connection: more than 16 management records
huge claim|huge 200 1|refused a connection: a parameter of 1073741824 bytes, past QEVDRK_MAX_PARAM (65536)
big parameter|big 314572800 5|refused a connection: a parameter of 314572800 bytes, past QEVDRK_MAX_PARAM (65536)
CASES
# A management record as large as a record may be gets an answer that fits in one record.
"$hostile" "$sockets/fcgi.sock" ask 1 2>"$out/ask.err" || fail "GET_VALUES of 65535 bytes: $(cat "$out/ask.err")"
new_lines=$(tail -n +$((log_lines + 1)) "$state/error.log")
! grep -E 'died of|killed after|retires after|exited with' <<<"$new_lines" ||
  fail "a hostile peer cost a worker"
[ "$(pgrep -P "$fast_pid" | sort | tr '\n' ' ')" = "$workers" ] ||
  fail "workers $workers were replaced by $(pgrep -P "$fast_pid" | tr '\n' ' ')"
for pid in $workers; do
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  [ "$peak" -lt $((64 * 1024)) ] || fail "worker $pid peaked at $peak KiB, past half of QEVDRK_MAX_MEMORY"
done

echo "== fast: a stopped idle worker is killed and replaced within QEVDRK_TIMEOUT"
stopped=${workers%% *}
kill -STOP "$stopped"
for _ in $(seq 200); do
  grep -q "^${at}qevdrk-fcgi: worker $stopped did not answer for [0-9]* s between requests; killed, starting another$" \
    "$state/error.log" && ! kill -0 "$stopped" 2>/dev/null && [ "$(pgrep -c -P "$fast_pid")" = 4 ] && break
  sleep 0.05
done
grep -q "^${at}qevdrk-fcgi: worker $stopped did not answer" "$state/error.log" ||
  fail "the stopped worker $stopped was not noticed"
! kill -0 "$stopped" 2>/dev/null || fail "the stopped worker $stopped still runs"
[ "$(pgrep -c -P "$fast_pid")" = 4 ] || fail "workers after the stopped one: $(pgrep -P "$fast_pid" | tr '\n' ' ')"
fake after-stopped plain --data abc
expect_status "$out/after-stopped" 200

# One worker from here on, so that each request is served by the worker (or the replacement
# of the worker) that served the one before.
stop_servers
# grow keeps 64 MiB: below the ceiling, past half of it.
FAST_WORKERS=1 FAST_MAX_MEMORY=96M FAST_ASAN_OPTIONS=$asan_options \
  start_server "$work/bin/fast_plugin.so"
view() { # view NAME [curl options...]: the request's view into $out/NAME.body
  local name=$1
  shift
  fake "$name" view "$@"
  expect_status "$out/$name" 200
}
field() { sed -n "s/^$2=//p" "$out/$1.body"; }
view first --data first-body

echo "== fast: a request sees only its own environment, body, directory and signals"
# name | curl options of the request before | what it leaves
while IFS='|' read -r name before; do
  # shellcheck disable=SC2086 # a list of options
  fake "$name" dirty $before --data "body-of-$name-that-is-long"
  view "$name-next" --data bb
  [ "$(field "$name-next" env)" = "$(field first env)" ] ||
    fail "$name: environment '$(field "$name-next" env)', wanted '$(field first env)'"
  [ "$(field "$name-next" body)" = 2 ] && [ "$(field "$name-next" stdio_body)" = 2 ] ||
    fail "$name: the next request read the body $(field "$name-next" body) / $(field "$name-next" stdio_body)"
  [ "$(field "$name-next" cwd)" = "$root" ] || fail "$name: cwd $(field "$name-next" cwd)"
  [ "$(field "$name-next" SigBlk)" = 0000000000000000 ] || fail "$name: blocked signals"
  # Signals 1 to 31; the C library keeps 32 and 33 for itself, as the runner's caller left them.
  [ $((0x$(field "$name-next" SigIgn) & 0x7fffffff)) = 0 ] || fail "$name: ignored signals"
  [ "$(field "$name-next" SigCgt)" = "$(field first SigCgt)" ] || fail "$name: caught signals"
  [ "$(cat "$out/$name.body")" = dirty ] || fail "$name: its own reply was '$(cat "$out/$name.body")'"
done <<CASES
read-ahead|-H X-Extra:1
end-of-file|-H X-Fake-Eof:1
CASES
grep -q "^HTTP_X_FAKE_MODE$" <<<"$(field first env | tr , '\n')" || fail "no request headers seen"
! grep -q "QEVDRK_" <<<"$(field first env)" || fail "the runner's settings reached the request"

echo "== fast: a request that leaks a descriptor, moves or grows retires its worker"
# A leak is caught at once where it lands on the lowest free number, a close-on-exec one at its
# second request (the first may be what the plug-in keeps), one left behind a descriptor closed
# again within the 32 requests after which all are counted (runner/fcgi_handover.h).
# name | mode | requests of that mode | reason in the error log
while IFS='|' read -r name mode times reason; do
  log_lines=$(wc -l <"$state/error.log")
  retired() {
    tail -n +$((log_lines + 1)) "$state/error.log" |
      grep -q "^${at}qevdrk-fcgi: worker [0-9]* retires after request [0-9]*: $reason$"
  }
  for i in $(seq "$times"); do
    fake "$name-$i" "$mode" --data x
    expect_status "$out/$name-$i" 200
    ! retired || break
  done
  # The worker checks what the request left once its reply is out: the line may follow the
  # reply by a moment.
  for i in $(seq 100); do
    ! retired || break
    sleep 0.05
  done
  retired || fail "$name: no line '$reason' in the error log"
  # After a request of its own, the next one is its replacement's first (a request sent before
  # the line came may have met the replacement already).
  if [ "$times" = 1 ]; then
    view "$name-next" --data x
    [ "$(field "$name-next" cwd)" = "$root" ] || fail "$name: cwd $(field "$name-next" cwd)"
    ! grep -q leaked "$out/$name-next.body" || fail "$name: the leaked descriptor reached the next request"
  fi
done <<CASES
leak|leak|1|a request left a descriptor open
leak-cloexec|leak-cloexec|3|a request left a descriptor open
leak-behind|leak-behind|40|a request left a descriptor open
chdir|chdir|1|a request changed the working directory
grow|grow|1|it grew past half of QEVDRK_MAX_MEMORY
CASES

echo "== fast: a request cut short leaves nothing behind for the next one"
"$cut_short" "$sockets/fcgi.sock" REQUEST_METHOD=POST CONTENT_LENGTH=100 \
  HTTP_X_FAKE_MODE=sleep HTTP_X_FAKE_SECONDS=9 -- 10 100 || fail "the cut-short client failed"
for _ in $(seq 100); do
  grep -q 'cannot read the request body' "$state/error.log" && break
  sleep 0.05
done
grep -q "^${at}qevdrk-fcgi: cannot read the request body$" "$state/error.log" ||
  fail "no line 'cannot read the request body' in the error log"
fake after-cut plain --data abc
expect_status "$out/after-cut" 200
grep -q '^body=3 pid=' "$out/after-cut.body" || fail "after-cut: $(cat "$out/after-cut.body")"

echo "== fast: a second runner on a socket that answers refuses to start"
status=0
QEVDRK_SOCKET=$sockets/fcgi.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$work/bin/fast_plugin.so \
  QEVDRK_USER=$as_user timeout 20 "$work/bin/qevdrk-fcgi" 2>"$out/second.err" || status=$?
[ "$status" = 1 ] || fail "the second runner exited with $status"
grep -q "^${at}qevdrk-fcgi: another server already answers on '$sockets/fcgi.sock'" "$out/second.err" ||
  fail "the second runner's message: $(cat "$out/second.err")"
fake after-second plain --data abc
expect_status "$out/after-second" 200

echo "== fast: SIGTERM finishes the requests in flight, then the runner exits 0"
rm -rf "$root/var/running"
fake inflight sleep -H 'X-Fake-Seconds: 1' --data x &
client=$!
for _ in $(seq 100); do
  [ -n "$(ls -A "$root/var/running" 2>/dev/null)" ] && break
  sleep 0.05
done
[ -n "$(ls -A "$root/var/running" 2>/dev/null)" ] || fail "the sleeping request did not start"
kill -TERM "$fast_pid"
reap "$client" || fail "the client of the request in flight failed"
expect_status "$out/inflight" 200
grep -q '^running=1$' "$out/inflight.body" || fail "inflight: $(cat "$out/inflight.body")"
status=0
wait "$fast_pid" || status=$?
[ "$status" = 0 ] || fail "the fast runner exited with $status on SIGTERM"
[ ! -e "$sockets/fcgi.sock" ] || fail "the fast runner left its socket"
grep -q "^${at}qevdrk-fcgi: stopped$" "$state/error.log" || fail "no line 'stopped' in the error log"

echo "== fast: workers leave when their master is killed; a new runner takes the stale socket"
stop_servers
FAST_WORKERS=3 start_server "$work/bin/fast_plugin.so"
workers=$(pgrep -P "$fast_pid" | tr '\n' ' ')
[ -n "$workers" ] || fail "no workers"
kill -KILL "$fast_pid"
for _ in $(seq 200); do
  alive=0
  for pid in $workers; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" = 0 ] && break
  sleep 0.05
done
[ "$alive" = 0 ] || fail "workers $workers outlived their master"
[ -S "$sockets/fcgi.sock" ] || fail "no stale socket left"
stop_servers
FAST_WORKERS=2 start_server "$work/bin/fast_plugin.so"
fake after-stale plain --data abc
expect_status "$out/after-stale" 200

# Load: 8 clients at once, each posting its own metrics, the replies in order.
load_start() { # load_start NAME TOKEN REQUESTS_PER_CLIENT
  local name=$1 tok=$2 n=$3 c i
  load_pids=()
  for c in $(seq 8); do
    for i in $(seq "$n"); do
      [ "$i" = 1 ] || echo next
      printf 'url = "http://127.0.0.1:%s/metric"\n' "$port"
      printf 'header = "Authorization: Bearer %s"\n' "$tok"
      printf 'data = "{\\"a\\":\\"%s\\",\\"c\\":%d,\\"i\\":%d}"\n' "$name" "$c" "$i"
      printf 'output = "/dev/null"\nwrite-out = "%%{http_code} %%{content_type}\\n"\n'
    done >"$work/$name-$c.curl"
    curl -s --http1.1 --max-time 20 -K "$work/$name-$c.curl" >"$work/$name-$c.codes" &
    load_pids+=("$!")
  done
}
# Every success stored, no valid token refused, and nothing else than these two or a 5xx.
load_check() { # load_check NAME REQUESTS_PER_CLIENT FAILURES_ALLOWED
  local name=$1 n=$2 allowed=$3 pid c i code type successes=0 failures=0
  for pid in "${load_pids[@]}"; do wait "$pid" || true; done
  stored | grep "^{\"a\":\"$name\"," | sort >"$work/$name.stored" || true
  for c in $(seq 8); do
    [ "$(wc -l <"$work/$name-$c.codes")" = "$n" ] || fail "$name: client $c got $(wc -l <"$work/$name-$c.codes") of $n replies"
    i=0
    while read -r code type; do
      i=$((i + 1))
      case "$code $type" in
        "200 application/json")
          successes=$((successes + 1))
          grep -qxF "{\"a\":\"$name\",\"c\":$c,\"i\":$i,\"ip\":\"127.0.0.1\"}" "$work/$name.stored" ||
            fail "$name: success $c/$i was not stored"
          ;;
        "200 text/xml"*) fail "$name: request $c/$i was refused" ;;
        5*) failures=$((failures + 1)) ;;
        *) fail "$name: request $c/$i got '$code $type'" ;;
      esac
    done <"$work/$name-$c.codes"
  done
  [ "$failures" -le "$allowed" ] || fail "$name: $failures requests failed"
  [ "$successes" -gt 0 ] || fail "$name: no request succeeded"
  echo "   $successes stored, $failures failed"
}

echo "== fast: slow peers, more of them than workers, hold no worker: real requests are served"
# 2 workers, and in each pattern 40 slow peers (with flood more than the 2 x 64 connections the
# workers hold, so that they close the oldest to make room), with 3 real requests sent one after
# another while the peers hold on. The head deadline is far off (20 s): a request served only
# once a peer's deadline had released a worker shows in the peers' own state (fcgi_slow fails)
# and in the log.
stop_servers
FAST_WORKERS=2 FAST_TIMEOUT=30 FAST_HEAD_TIMEOUT=20 start_server ""
log_lines=$(wc -l <"$state/error.log")
# pattern | slow peers
while IFS='|' read -r pattern peers; do
  "$slow" "$sockets/fcgi.sock" "$pattern" "$peers" 3 "$success_body" \
    "{\"slow\":\"$pattern\",\"i\":%d}" REQUEST_METHOD=POST REMOTE_ADDR=127.0.0.1 \
    CONTENT_TYPE=application/json "HTTP_AUTHORIZATION=Bearer $good" 2>"$out/slow-$pattern.err" ||
    fail "$pattern: $(cat "$out/slow-$pattern.err")"
  for i in 1 2 3; do
    stored | grep -qxF "{\"i\":$i,\"ip\":\"127.0.0.1\",\"slow\":\"$pattern\"}" ||
      fail "$pattern: request $i was not stored"
  done
done <<CASES
idle|40
trickle|40
body|40
reconnect|40
flood|300
CASES
! tail -n +$((log_lines + 1)) "$state/error.log" | grep 'sent no request within' ||
  fail "a slow peer's head deadline passed while the real requests were served"
grep -q "^${at}qevdrk-fcgi: worker [0-9]*: closed [0-9]* connection(s) whose request was not whole, the oldest first" \
  "$state/error.log" || fail "flood: no line on the connections closed to make room"

echo "== fast: idle workers killed under load: every success stored, no valid token refused"
stop_servers
FAST_WORKERS=4 start_server ""
load_start killed "$good" 100
for _ in $(seq 30); do
  for pid in $(pgrep -P "$fast_pid"); do
    # An idle worker waits for a connection in epoll_wait.
    if [ "$(cat "/proc/$pid/wchan" 2>/dev/null)" = do_epoll_wait ]; then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
  done
  sleep 0.05
done
load_check killed 100 800
grep -q "^${at}qevdrk-fcgi: worker [0-9]* died of SIGKILL (signal 9) between requests" \
  "$state/error.log" || fail "no idle worker was killed"

echo "== fast: kept connections, QEVDRK_MAX_REQUESTS=3: the last reply closes; under load no 502"
stop_servers
FAST_WORKERS=1 FAST_MAX_REQUESTS=3 start_server "$work/bin/fast_plugin.so"
"$keep" "$sockets/fcgi.sock" 1 plain,plain,plain,plain >"$out/keep.txt" || fail "fcgi_keep failed"
[ "$(tr '\n' ';' <"$out/keep.txt")" = "1 200 -;2 200 -;3 200 closing;4 gone;" ] ||
  fail "a worker's last request: got '$(tr '\n' ';' <"$out/keep.txt")'"
# Through nginx, with fastcgi_keep_conn and its pool of kept connections (deploy/nginx-fast.conf),
# 8 clients at once, every worker retiring after 3 requests: nginx is not told to retry a POST,
# so a connection closed under a request it had sent would be a 502 (and a retry a metric
# stored twice). Every request gets its 200, and each metric is stored once.
stop_servers
FAST_WORKERS=4 FAST_MAX_REQUESTS=3 start_server ""
log_lines=$(wc -l <"$state/error.log")
load_start kept "$good" 100
load_check kept 100 0
[ -z "$(uniq -d "$work/kept.stored")" ] || fail "kept: a metric was stored twice"
[ "$(wc -l <"$work/kept.stored")" = 800 ] || fail "kept: $(wc -l <"$work/kept.stored") of 800 stored"
! tail -n +$((log_lines + 1)) "$state/error.log" | grep 'upstream' ||
  fail "kept: nginx logged a failed exchange with qevdrk-fcgi"
stop_servers
FAST_WORKERS=4 start_server ""

echo "== fast: a token revoked while the workers run is refused from the next request on"
brief=$(token add 2 brief)
for i in $(seq 8); do
  post "$out/brief-$i" -H "Authorization: Bearer $brief" --data "{\"brief\":$i}"
  expect_body "$out/brief-$i" "$success_body"
done
token revoke brief
for i in $(seq 8); do
  post "$out/revoked-$i" -H "Authorization: Bearer $brief" --data "{\"revoked\":$i}"
  expect_body "$out/revoked-$i" "$(error_body 'metric_cgi: access_denied')"
done
! stored | grep -q '"revoked"' || fail "a metric with the revoked token was stored"

echo "== fast: a file copied over the plug-in, then SIGHUP with a new one, under load: no failure"
old_workers=$(pgrep -P "$fast_pid" | tr '\n' ' ')
load_start reload "$good" 150
sleep 0.3
# In place, as cp does: the workers run a private copy, so this cannot reach them.
cp "$work/bin/fast_plugin.so" "$work/bin/metric_cgi.so"
sleep 0.3
cp "$plugin" "$work/bin/metric_cgi.so"
kill -HUP "$fast_pid"
load_check reload 150 0
grep -q "^${at}qevdrk-fcgi: SIGHUP: replacing the workers" "$state/error.log" || fail "no reload line"
# Each worker before leaves once the connections nginx kept to it are closed: after their next
# request, or by nginx when they stay idle for its upstream keepalive_timeout (4 s).
for _ in $(seq 100); do
  running=
  for pid in $old_workers; do ! kill -0 "$pid" 2>/dev/null || running="$running $pid"; done
  [ -n "$running" ] || break
  sleep 0.1
done
[ -z "$running" ] || fail "worker(s)$running of the plug-in before SIGHUP still run"
post "$out/after-reload" -H "Authorization: Bearer $good" --data '{"after":"reload"}'
expect_body "$out/after-reload" "$success_body"

echo "== fast: the spool lock's file emptied, cut, grown, written over, replaced under load: no worker dies"
# The workers keep the lock file open from request to request and count into it; whatever an
# operator does to it costs no reply and no worker. The changes in turn, as fast as they come,
# by a process of their own until the file `stop` is there (it tells how many it made so far
# every 100); a replacement is one rename of a file of the workers' user, 0600, as `mv` makes
# it. Rounds of load run until 1,000 changes are made and a count has met the garbage written
# over the counters (it is counted afresh; the garbage is left 5 ms), however fast the workers
# serve: 8 rounds at most, within the requests a worker serves before it retires.
lock=$root/var/qevdrk_metric/metric.lock
workers=$(pgrep -P "$fast_pid" | sort | tr '\n' ' ')
log_lines=$(wc -l <"$state/error.log")
owner=$(stat -c '%u:%g' "$lock")
rm -f "$work/changes" "$work/stop"
python3 - "$lock" "$owner" "$work/changes" "$work/stop" <<'CHANGES' &
import os, sys, time
lock, owner, out, stop = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
uid, gid = (int(n) for n in owner.split(":"))
garbage = os.urandom(256)
def put(text):
    new = lock + ".new"
    fd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, text)
    os.close(fd)
    os.chown(new, uid, gid)
    os.chmod(new, 0o600)
    os.rename(new, lock)
def write_over():
    fd = os.open(lock, os.O_WRONLY)
    os.pwrite(fd, garbage, 0)
    os.close(fd)
changes = [lambda: os.truncate(lock, 0), lambda: os.truncate(lock, 100),
           lambda: os.truncate(lock, 0), lambda: os.truncate(lock, 1 << 20),
           lambda: os.truncate(lock, 0), lambda: (write_over(), hold()),
           lambda: os.truncate(lock, 0), lambda: (put(garbage), hold()),
           lambda: os.truncate(lock, 0), lambda: put(b"")]
def hold():
    time.sleep(0.005)  # garbage left in place for a few requests to meet
def tell(n):
    open(out + ".new", "w").write(str(n))
    os.rename(out + ".new", out)
n = 0
while not os.path.exists(stop):
    try:
        changes[n % len(changes)]()
    except FileNotFoundError:
        pass
    n += 1
    if n % 100 == 0:
        tell(n)
    time.sleep(0.0002)
tell(n)
CHANGES
changer=$!
# The plug-in's log and the logs it moved aside: the rounds may take it past its cap.
logged() { cat "$root/var/log/metric_cgi.log"* | grep -c "$1" || true; }
afresh_before=$(logged 'counting starts again from zero')
uncounted_before=$(logged 'Requests are not counted')
garbage_found() { [ "$(logged 'counting starts again from zero')" -gt "$afresh_before" ]; }
round=0
while [ "$round" -lt 8 ]; do
  round=$((round + 1))
  load_start "lockfile$round" "$good" 200
  load_check "lockfile$round" 200 0
  [ "$(cat "$work/changes" 2>/dev/null || echo 0)" -lt 1000 ] || ! garbage_found || break
done
touch "$work/stop"
reap "$changer" || fail "the changes to the lock file failed"
changes=$(cat "$work/changes")
[ "$changes" -ge 1000 ] || fail "only $changes changes to the lock file in $round rounds of load"
! tail -n +$((log_lines + 1)) "$state/error.log" | grep -E 'died of|killed after|exited with' ||
  fail "a change to the lock file cost a worker"
[ "$(pgrep -P "$fast_pid" | sort | tr '\n' ' ')" = "$workers" ] ||
  fail "workers $workers were replaced by $(pgrep -P "$fast_pid" | tr '\n' ' ')"
garbage_found || fail "no garbage was found"
[ "$(logged 'Requests are not counted')" = "$uncounted_before" ] || fail "requests went uncounted"
echo "   $changes changes to the lock file over $round rounds of load"

echo "== fast: the spool lock held 11 s by a stopped holder: every reply counted, the 503s as failed"
# The counts start from zero, a process of the test's own takes the spool lock and keeps it
# 11 s (past the 10 s a save waits, within the 30 s a request may take), as a holder stopped in
# the middle of its save would, and the load starts once the lock is held, so that the first
# saves wait in vain however fast the workers are. Every reply the clients got is counted,
# exactly: the plug-in's counters have a lock of their own. (A real plug-in process stopped
# with the lock held: Chaos.ALockHolderStoppedCostsNoCount.)
: >"$lock"
rm -f "$work/held"
python3 - "$lock" "$work/held" <<'HOLDER' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").write("held")
time.sleep(11)
fcntl.flock(fd, fcntl.LOCK_UN)
HOLDER
holder=$!
for _ in $(seq 200); do [ ! -s "$work/held" ] || break; sleep 0.05; done
[ -s "$work/held" ] || fail "the spool lock was not had"
load_start stopped "$good" 400
reap "$holder" || fail "the spool lock was not had"
load_check stopped 400 3200
replies=$(cat "$work"/stopped-*.codes | wc -l)
failed=$(cat "$work"/stopped-*.codes | grep -c '^503 ' || true)
[ "$failed" -gt 0 ] || fail "no save waited for the stopped worker in vain"
# The counters' layout (metric/counters.h): the mark, six outcomes, metrics, bytes, limited.
read -r counted counted_failed < <(python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read(256)
assert data[:8] == b"QEVCNT02", data[:8]
v = struct.unpack_from("<9Q", data, 8)
print(sum(v[0:6]) + v[8], v[4])' "$lock")
[ "$counted" = "$replies" ] || fail "$counted requests counted for $replies replies"
[ "$counted_failed" = "$failed" ] || fail "$counted_failed counted as failed for $failed 503s"
echo "   the lock held 11 s: $replies replies, $failed of them 503, $counted counted"

echo "== fast: SIGHUP with a plug-in that is refused or cannot be loaded keeps the workers"
# name | how the plug-in is spoilt | line in the error log
while IFS='|' read -r name spoil line; do
  cp "$plugin" "$work/bin/metric_cgi.so"
  chmod 644 "$work/bin/metric_cgi.so"
  eval "$spoil"
  logged=$(wc -l <"$state/error.log")
  kill -HUP "$fast_pid"
  for _ in $(seq 200); do
    grep -q "$line" "$state/error.log" && break
    sleep 0.05
  done
  grep -q "^${at}qevdrk-fcgi: .*$line" "$state/error.log" || fail "$name: no line '$line'"
  # Refused once, whatever the number of workers: the SIGHUP's line and the refusal's, no
  # line per worker.
  sleep 0.5
  reload_lines=$(tail -n +$((logged + 1)) "$state/error.log" | grep -c "^${at}qevdrk-fcgi: ")
  [ "$reload_lines" -le 2 ] ||
    fail "$name: the refused reload logged $reload_lines lines:"$'\n'"$(tail -n +$((logged + 1)) "$state/error.log")"
  for i in $(seq 8); do
    post "$out/$name-$i" -H "Authorization: Bearer $good" --data "{\"$name\":$i}"
    expect_body "$out/$name-$i" "$success_body"
  done
done <<CASES
writable by others|chmod 666 "$work/bin/metric_cgi.so"|is writable by group or others (owner uid $(id -u), mode 0666); the workers already running stay
no plug-in|cp "$work/bin/qevdrk-fcgi" "$work/bin/metric_cgi.so"|SIGHUP: the reloaded plug-in cannot be loaded: .*; the workers already running stay$
CASES
cp "$plugin" "$work/bin/metric_cgi.so"

echo "== fast, QEVDRK_MAX_REQUESTS=1: every request has a process of its own"
stop_servers
FAST_MAX_REQUESTS=1 start_server ""
for i in $(seq 8); do
  post "$out/own-$i" -H "Authorization: Bearer $good" --data "{\"own\":$i}"
  expect_status "$out/own-$i" 200
  expect_body "$out/own-$i" "$success_body"
done
distinct=$(grep -h 'Raw payload {"own":' "$root"/var/log/metric_cgi.log* | cut -d' ' -f4 |
  sort -u | wc -l)
[ "$distinct" = 8 ] || fail "8 requests were served by $distinct processes"

echo "== fast: a worker whose first request was refused keeps serving the saves after it"
# The plug-in opens its log at the refused request and its spool at the first save, and keeps
# them open from then on: that is no leaked descriptor.
stop_servers
FAST_WORKERS=1 start_server ""
log_lines=$(wc -l <"$state/error.log")
metric_lines=$(wc -l <"$root/var/log/metric_cgi.log")
worker=$(pgrep -P "$fast_pid")
post "$out/kept-refused" --data '{"kept":0}'
expect_body "$out/kept-refused" "$(error_body 'metric_cgi: access_denied')"
for i in $(seq 5); do
  post "$out/kept-$i" -H "Authorization: Bearer $good" --data "{\"kept\":$i}"
  expect_body "$out/kept-$i" "$success_body"
done
[ "$(stored | grep -c '^{"ip":"127.0.0.1","kept":[1-5]}$')" = 5 ] || fail "kept: not all stored"
! tail -n +$((log_lines + 1)) "$state/error.log" | grep 'retires after request' ||
  fail "the worker retired"
[ "$(pgrep -P "$fast_pid")" = "$worker" ] || fail "worker $worker was replaced by $(pgrep -P "$fast_pid")"
served_by=$(tail -n +$((metric_lines + 1)) "$root/var/log/metric_cgi.log" |
  grep -E 'access_denied|Raw payload \{"kept":[1-5]\}' | cut -d' ' -f4 | sort -u)
[ "$served_by" = "$worker" ] || fail "the requests were served by ${served_by//$'\n'/ }, not $worker"
# The master holds the copy of each connection its worker took a request on until the worker
# says it closed, with its next message: a few at most, however many came.
for i in $(seq 20); do
  post "$out/copies-$i" -H "Authorization: Bearer $good" --data "{\"copies\":$i}"
  expect_body "$out/copies-$i" "$success_body"
done
copies=$(find "/proc/$fast_pid/fd" -lname 'socket:*' | wc -l)
[ "$copies" -le 11 ] || fail "the master holds $copies sockets after 20 connections closed"

echo "== fast: a request past QEVDRK_MAX_MEMORY is refused by the plug-in; its worker is replaced"
# One metric whose value is 4190 arrays nested 500 deep, 4 MiB decoded, 13 KiB as gzip: the
# JSON reader's tree of it takes more than 300 MiB. The plug-in meets the ceiling of 64 MiB,
# answers the request itself (not the master's 500 for a dead worker), stores nothing, and
# the worker retires after it; the next request is served by its replacement.
nest=$(printf '%500s' | tr ' ' '[')$(printf '%500s' | tr ' ' ']')
{
  printf '{"a":['
  printf -- "$nest,%.0s" $(seq 4189)
  printf '%s' "$nest"
  printf ']}'
} | gzip -9 >"$work/deep.gz"
stop_servers
# The plug-in's value budget would refuse the body before its tree is built: lifted here, so
# that the ceiling is what stops it.
plugin_settings=(QEVDRK_MAX_VALUES=1000000000)
FAST_WORKERS=1 FAST_MAX_MEMORY=64M start_server ""
plugin_settings=()
if grep -q "QEVDRK_MAX_MEMORY is not held while a request runs in a sanitizer build" "$state/error.log"; then
  echo "(sanitizer build: no ceiling while a request runs; skipped)"
else
  worker=$(pgrep -P "$fast_pid")
  before=$(stored_count)
  log_lines=$(wc -l <"$state/error.log")
  post "$out/deep" -H "Authorization: Bearer $good" -H 'Content-Encoding: gzip' --data-binary "@$work/deep.gz"
  status=$(grep '^HTTP/' "$out/deep.head" | tail -1 | cut -d' ' -f2)
  # The plug-in's refusal (413 or 503 with its words, or its 500 of a fault) in its own XML.
  case $status in
    413 | 503 | 500) grep -q '^<doc><error>metric_cgi: ' "$out/deep.body" || fail "deep: $(cat "$out/deep.body")" ;;
    *) fail "deep: HTTP status $status" ;;
  esac
  ! tail -n +$((log_lines + 1)) "$state/error.log" | grep -q "died\|the client gets a 500" ||
    fail "deep: the worker died"
  [ "$(stored_count)" = "$before" ] || fail "deep: something was stored"
  for _ in $(seq 100); do
    grep -q "^${at}qevdrk-fcgi: worker $worker retires after request [0-9]*: a request met QEVDRK_MAX_MEMORY$" \
      "$state/error.log" && [ -n "$(pgrep -P "$fast_pid")" ] && [ "$(pgrep -P "$fast_pid")" != "$worker" ] && break
    sleep 0.05
  done
  grep -q "^${at}qevdrk-fcgi: worker $worker retires after request [0-9]*: a request met QEVDRK_MAX_MEMORY$" \
    "$state/error.log" || fail "deep: the worker did not retire for the ceiling"
  post "$out/after-deep" -H "Authorization: Bearer $good" --data '{"after":"deep"}'
  expect_body "$out/after-deep" "$success_body"
  [ "$(stored | grep -c '^{"after":"deep","ip":"127.0.0.1"}$')" = 1 ] || fail "after-deep: not stored"
  [ "$(pgrep -P "$fast_pid")" != "$worker" ] || fail "deep: worker $worker was not replaced"
fi

echo "== fast: SIGHUP while a worker of the plug-in before is loading: that worker goes too"
# A worker killed while the test plug-in loads slowly once (var/slow-load): its replacement of
# the plug-in before is still loading when SIGHUP starts the new workers. After the reload
# exactly QEVDRK_WORKERS workers are left, all of them mapping the new private copy.
stop_servers
FAST_WORKERS=2 start_server "$work/bin/fast_plugin.so"
copy_of() { # copy_of PID: the inode of the private copy of the plug-in that PID maps
  awk '/\/memfd:metric_cgi\.so/ { print $5; exit }' "/proc/$1/maps" 2>/dev/null
}
workers_and_copies() { # "PID:INODE ..." of each worker
  local pid
  for pid in $(pgrep -P "$fast_pid"); do printf '%s:%s ' "$pid" "$(copy_of "$pid")"; done
}
for i in 1 2 3 4; do fake "slow-before-$i" plain --data x; done
read -r -a before <<<"$(pgrep -P "$fast_pid" | tr '\n' ' ')"
[ "${#before[@]}" = 2 ] || fail "workers before the reload: ${before[*]}"
old_copy=$(copy_of "${before[0]}")
[ -n "$old_copy" ] || fail "worker ${before[0]} maps no private copy"
touch "$root/var/slow-load"
[ "$(id -u)" -ne 0 ] || chown nobody: "$root/var/slow-load"
kill -KILL "${before[0]}"
for _ in $(seq 200); do
  [ -e "$root/var/slow-load" ] || break
  sleep 0.05
done
[ ! -e "$root/var/slow-load" ] || fail "no replacement began to load the plug-in"
slow=$(pgrep -P "$fast_pid" | grep -vxF -e "${before[0]}" -e "${before[1]}" || true)
[ "$(wc -w <<<"$slow")" = 1 ] || fail "replacement workers: '$slow'"
kill -HUP "$fast_pid"
settled=
for _ in $(seq 300); do
  now=$(workers_and_copies)
  copies=$(for each in $now; do echo "${each#*:}"; done | sort -u)
  # Every worker maps a copy (none is still being forked), and all the same one, a new one.
  if ! kill -0 "$slow" 2>/dev/null && [ "$(wc -w <<<"$now")" = 2 ] && [[ " $now" != *": "* ]] &&
    [ "$(wc -w <<<"$copies")" = 1 ] && [ "$copies" != "$old_copy" ]; then
    settled=1
    break
  fi
  sleep 0.1
done
[ -n "$settled" ] || fail "after the reload: workers (pid:copy) $now; the copy before was $old_copy, the worker loading it at SIGHUP $slow"
fake slow-after plain --data abc
expect_status "$out/slow-after" 200
grep -q '^body=3 pid=' "$out/slow-after.body" || fail "slow-after: $(cat "$out/slow-after.body")"

finish_e2e fast
