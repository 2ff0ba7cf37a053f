#!/usr/bin/env bash
# The fast mode's own HTTP listener (QEVDRK_LISTEN): qevdrk-fcgi on a free port of 127.0.0.1
# with no web server in front (tests/support/e2e_lib.sh, server "http"), with the real
# plug-in and the test plug-in of e2e_fast.sh (tests/e2e_fast/fast_plugin.cpp):
#   e2e_http.sh SOURCE_DIR FAST_RUNNER PLUGIN TOKEN_TOOL TEST_PLUGIN
# What the plug-in sees is compared with what it sees behind nginx with
# deploy/nginx-fast.conf (server "fast").
set -euo pipefail
# A line of the runner's log, after the time it carries when it goes to no journal.
at='[0-9-]* [0-9:.]* [-+][0-9]* '

server=http src=$1 runner=$2 plugin=$3 token_tool=$4 test_plugin=$5
source "$src/tests/support/e2e_lib.sh"

good=$(token add 2 client)
out=$work/out
mkdir -p "$out"
cp "$test_plugin" "$work/bin/fast_plugin.so"
asan_options=${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0
url() { echo "http://127.0.0.1:$port$1"; }
fake() { # fake OUT MODE [curl options...]
  local name=$1 mode=$2
  shift 2
  post "$out/$name" --max-time 20 -H "X-Fake-Mode: $mode" "$@"
}

echo "== http: the plug-in sees what it sees behind nginx-fast"
# The names of its environment for a POST of /metric (with a query, a body and headers of
# every kind, two of them with names nginx ignores) and a GET of the health URL; the values
# that come from the request alike.
view() { # view OUT PATH [curl options...]
  local name=$1 path=$2
  shift 2
  curl -s --http1.1 -o "$out/$name.body" -D "$out/$name.head" -H 'X-Fake-Mode: view' \
    -H 'X-Custom-Header: one' -H 'X_Under: two' -H 'X.Dot: three' -H 'Origin: http://other.test' \
    "$@" "$(url "$path")"
  sed -n 's/^env=//p' "$out/$name.body" | tr ',' '\n' | sort >"$out/$name.names"
}
views() { # views SUFFIX: both requests against the server running
  view "post-$1" '/metric?a=1&b=%20' -H 'Content-Type: application/json' --data-binary '{"x":1}'
  view "health-$1" /metric/health
}
server=fast FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"
views nginx
stop_servers
server=http FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"
views http
for request in post health; do
  expect_status "$out/$request-http" 200
  diff "$out/$request-nginx.names" "$out/$request-http.names" >"$out/$request.diff" ||
    fail "$request: the environment's names differ from nginx-fast's: $(cat "$out/$request.diff")"
  grep -q '^body=7$' "$out/post-http.body" || fail "post: $(cat "$out/post-http.body")"
done
echo "== http: keep-alive: many requests on one connection, each with its own body"
# curl's URL globbing sends the requests one after another on one connection, while the server
# keeps it.
curl -s --http1.1 -H 'X-Fake-Mode: plain' --data abc -o /dev/null \
  -w '%{http_code} %{num_connects}\n' "$(url '/metric?[1-20]')" >"$out/kept"
[ "$(grep -c '^200 ' "$out/kept")" = 20 ] || fail "keep-alive: $(sort "$out/kept" | uniq -c)"
[ "$(grep -c '^200 0$' "$out/kept")" = 19 ] ||
  fail "keep-alive: the requests did not share one connection: $(sort "$out/kept" | uniq -c)"
# Mixed on one connection: a preflight, a refusal, a body, the health URL (curl --next).
curl -s --http1.1 -o /dev/null -w '%{http_code} %{num_connects}\n' -X OPTIONS "$(url /metric)" \
  --next -s -o /dev/null -w '%{http_code} %{num_connects}\n' "$(url /metric)" \
  --next -s -o /dev/null -w '%{http_code} %{num_connects}\n' -H 'X-Fake-Mode: plain' --data x \
  "$(url /metric)" \
  --next -s -o /dev/null -w '%{http_code} %{num_connects}\n' -H 'X-Fake-Mode: plain' \
  "$(url /metric/health)" >"$out/mixed"
[ "$(tr '\n' ' ' <"$out/mixed")" = "204 1 403 0 200 0 200 0 " ] ||
  fail "mixed requests on one connection: $(tr '\n' ' ' <"$out/mixed")"

echo "== http: bodies: chunked, with 100-continue, past the plug-in's limit, past the drained one"
head -c 1048576 /dev/urandom >"$work/mib"
head -c $((5 * 1048576)) /dev/zero >"$work/five-mib"
head -c $((9 * 1048576)) /dev/zero >"$work/nine-mib"
# name | mode | curl options | status | body (a line of it)
while IFS='|' read -r name mode options status body; do
  # shellcheck disable=SC2086 # the options are words
  fake "$name" "$mode" $options
  expect_status "$out/$name" "$status"
  if [ "$body" = SAME ]; then
    cmp -s "$work/mib" "$out/$name.body" || fail "$name: the body came back changed"
  else
    grep -qx "$body" "$out/$name.body" || fail "$name: $(head -c 300 "$out/$name.body")"
  fi
done <<CASES
chunked|echo|-H Transfer-Encoding:chunked --data-binary @$work/mib|200|SAME
continue|echo|-H Expect:100-continue --data-binary @$work/mib|200|SAME
kept-limit|plain|--data-binary @$work/five-mib|200|body=4194305 pid=[0-9]*
chunked-kept-limit|plain|-H Transfer-Encoding:chunked --data-binary @$work/five-mib|200|body=4194305 pid=[0-9]*
past-drained|plain|--data-binary @$work/nine-mib|413|Request Entity Too Large
past-drained-continue|plain|-H Expect:100-continue --data-binary @$work/nine-mib|413|Request Entity Too Large
CASES
grep -q '^HTTP/1.1 100 Continue' "$out/continue.head" || fail "no 100 Continue: $(cat "$out/continue.head")"
! grep -q '^HTTP/1.1 100' "$out/past-drained-continue.head" ||
  fail "a body refused by its length was asked for"
# A chunked body that grows past what is drained cannot be answered any more: the connection is
# closed, and the plug-in never called.
status=0
fake chunked-past plain -H Transfer-Encoding:chunked --data-binary "@$work/nine-mib" || status=$?
[ "$status" != 0 ] || grep -q '^HTTP/1.1 413' "$out/chunked-past.head" ||
  fail "a chunked body past 8 MiB: $(cat "$out/chunked-past.head")"

echo "== http: the plug-in's CGI head becomes the response's status and headers"
# name | the plug-in's whole reply | status | a header line wanted (or none) | body
while IFS='|' read -r name reply status header body; do
  fake "reply-$name" reply -H "X-Fake-Reply: $reply" --data x
  expect_status "$out/reply-$name" "$status"
  [ -z "$header" ] || grep -qix "$header"$'\r' "$out/reply-$name.head" ||
    fail "reply-$name: no '$header': $(cat "$out/reply-$name.head")"
  [ "$(cat "$out/reply-$name.body")" = "$body" ] || fail "reply-$name: body '$(cat "$out/reply-$name.body")'"
done <<'CASES'
status|Status: 201 Created\r\nX-Extra: one\r\nContent-Type: text/plain\r\n\r\nmade|201|X-Extra: one|made
bare-lines|Status: 503 Busy\nRetry-After: 60\n\nlater|503|Retry-After: 60|later
no-status|Content-Type: text/plain\n\nplain|200|Content-Type: text/plain|plain
location|Location: /elsewhere\n\n|302|Location: /elsewhere|
framing-dropped|Content-Length: 999\nConnection: keep-alive\nContent-Type: text/plain\n\nab|200|Content-Length: 2|ab
bad-status|Status: abc\n\nx|500||Internal Server Error
no-end-of-head|Content-Type: text/plain\nno empty line|500||Internal Server Error
not-a-header|just words\n\nx|500||Internal Server Error
CASES

echo "== http: CORS: the preflight and the replies of /metric, as nginx-fast gives them"
# name | method | origin | Access-Control-Allow-Origin wanted
while IFS='|' read -r name method origin allowed; do
  curl -s --http1.1 -o /dev/null -D "$out/$name.head" -X "$method" -H "Origin: $origin" \
    -H 'X-Fake-Mode: plain' $([ "$method" = POST ] && echo --data x) "$(url /metric)"
  expect_header "$out/$name" Access-Control-Allow-Origin "$allowed"
  expect_header "$out/$name" Vary Origin
  if [ "$method" = OPTIONS ]; then
    expect_status "$out/$name" 204
    expect_header "$out/$name" Access-Control-Allow-Methods POST
    expect_header "$out/$name" Access-Control-Allow-Headers "Authorization, Content-Type, Content-Encoding"
    expect_header "$out/$name" Access-Control-Max-Age 600
  else
    # Exposed beside an allowed origin only.
    expect_header "$out/$name" Access-Control-Expose-Headers \
      "$([ -n "$allowed" ] && echo "Retry-After, WWW-Authenticate")"
  fi
done <<CASES
preflight-allowed|OPTIONS|http://allowed.test:$port|http://allowed.test:$port
preflight-other|OPTIONS|http://other.test:$port|
preflight-lookalike|OPTIONS|http://allowed.test.example:$port|
post-allowed|POST|http://allowed.test:$port|http://allowed.test:$port
post-other|POST|http://other.test:$port|
get-allowed|GET|http://allowed.test:$port|http://allowed.test:$port
CASES
expect_status "$out/get-allowed" 403
curl -s -o /dev/null -w '%{http_code}' "$(url /elsewhere)" >"$out/elsewhere"
[ "$(cat "$out/elsewhere")" = 404 ] || fail "another path: $(cat "$out/elsewhere")"

echo "== http: a worker that dies or overruns in a request gets the client a 500"
stop_servers
FAST_WORKERS=2 FAST_TIMEOUT=2 FAST_HEAD_TIMEOUT=1 FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"
# name | mode | line in the log
while IFS='|' read -r name mode line; do
  fake "$name" "$mode" -H 'X-Fake-Seconds: 5' --data x
  expect_status "$out/$name" 500
  grep -q '^Connection: close' "$out/$name.head" || fail "$name: the 500 keeps its connection"
  grep -q "^${at}qevdrk-fcgi: worker [0-9]* $line" "$state/error.log" ||
    fail "$name: no line '$line' in the log"
  fake "$name-after" plain --data abc
  expect_status "$out/$name-after" 200
done <<CASES
crash|segv|died of SIGSEGV (signal 11) during a request; the client gets a 500
overrun|sleep|killed after 2 s during a request; the client gets a 500
CASES
# A death on a kept connection, after requests served on it: the 500 still reaches the client.
curl -s --http1.1 -o /dev/null -w '%{http_code} ' -H 'X-Fake-Mode: plain' --data x "$(url /metric)" \
  --next -s -o /dev/null -w '%{http_code} ' -H 'X-Fake-Mode: segv' --data x "$(url /metric)" \
  >"$out/kept-crash" || true
[ "$(cat "$out/kept-crash")" = "200 500 " ] || fail "a death on a kept connection: $(cat "$out/kept-crash")"

echo "== http: peers that send a byte at a time are cut at their deadlines, holding no worker"
# Each sends its head (or, after a whole head, its body) a byte every 0.2 s for up to 20 s;
# the head is due within QEVDRK_HEAD_TIMEOUT (1 s), the body within QEVDRK_TIMEOUT (2 s).
drip() { # drip HEAD_FIRST BYTES...: prints "cut" once the listener closed the connection
  python3 - "$port" "$@" <<'PY'
import socket, sys, time
port, head, drip = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(head)
s.settimeout(0.2)
end = time.monotonic() + 20
try:
    for i in range(100):
        s.send(drip[i % len(drip):i % len(drip) + 1])
        try:
            if s.recv(4096) == b"":
                break
        except socket.timeout:
            pass
        if time.monotonic() > end:
            print("kept")
            sys.exit(0)
    else:
        print("kept")
        sys.exit(0)
except OSError:
    pass
print("cut")
PY
}
drips=()
for i in $(seq 8); do
  drip "" "POST /metric HTTP/1.1\r\nHost: x\r\n" >"$out/drip-head-$i" &
  drips+=("$!")
  drip $'POST /metric HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n' "x" \
    >"$out/drip-body-$i" &
  drips+=("$!")
done
fake during-drips plain --data abc
expect_status "$out/during-drips" 200
for pid in "${drips[@]}"; do reap "$pid" || fail "a slow peer failed"; done
for f in "$out"/drip-*; do [ "$(cat "$f")" = cut ] || fail "$f: the slow peer was $(cat "$f")"; done

echo "== http: a worker that dies in a request on a kept connection: that client gets the 500"
# One worker, so that every connection of a case is the same worker's, and the master holds
# the copies of several at once: the copy of a connection goes to the master with its first
# request only, and the worker's board names the connection of the request it serves.
stop_servers
FAST_WORKERS=1 FAST_TIMEOUT=2 FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"
kept() { # kept STEP...: STEP is CONNECTION:MODE (a request on that kept connection, opened at
  # its first) or CONNECTION:close; prints the replies' statuses, 000 for a connection cut
  python3 - "$port" "$@" <<'PY'
import http.client, sys, time
port, conns, statuses = int(sys.argv[1]), {}, []
for step in sys.argv[2:]:
    name, mode = step.split(":")
    if mode == "close":
        conns.pop(name).close()
        time.sleep(0.2)  # the worker sees the end before the next connection comes
        continue
    if name not in conns:
        conns[name] = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c = conns[name]
    try:
        c.request("POST", "/metric", body="x", headers={"X-Fake-Mode": mode, "X-Fake-Seconds": "5"})
        r = c.getresponse()
        r.read()
        statuses.append(str(r.status))
        if (r.getheader("Connection") or "").lower() == "close":
            conns.pop(name).close()
    except (OSError, http.client.HTTPException):
        statuses.append("000")
        conns.pop(name).close()
print(" ".join(statuses))
PY
}
# name | steps | statuses
while IFS='|' read -r name steps statuses; do
  deaths=$(grep -c 'during a request; the client gets a 500' "$state/error.log" || true)
  # shellcheck disable=SC2086 # the steps are words
  got=$(kept $steps)
  [ "$got" = "$statuses" ] || fail "$name: statuses '$got', wanted '$statuses'"
  [ "$(grep -c 'during a request; the client gets a 500' "$state/error.log")" = $((deaths + 1)) ] ||
    fail "$name: no line on the 500 in the log"
done <<CASES
second request|a:plain a:segv|200 500
an earlier connection|a:plain b:plain a:segv|200 200 500
overrun, another kept|a:plain b:plain c:plain b:sleep|200 200 200 500
after one closed|a:plain a:close b:plain b:plain b:segv|200 200 200 500
after many closed|$(for i in $(seq 10); do printf 'c%d:plain c%d:close ' "$i" "$i"; done)z:plain z:segv|$(printf '200 %.0s' $(seq 10))200 500
CASES

echo "== http: the master drops the copies of the connections its worker has closed"
for i in $(seq 40); do
  fake "closed-$i" plain --data x
  expect_status "$out/closed-$i" 200
done
# The listening socket, the worker's channel, and a copy of each connection not yet said closed:
# 8 at most wait for the worker's next message.
copies=$(find "/proc/$fast_pid/fd" -lname 'socket:*' | wc -l)
[ "$copies" -le 11 ] || fail "the master holds $copies sockets after 40 connections closed"

echo "== http: a worker whose log has lost its reader serves on"
# The runner's standard error a pipe with no reader: a line of the worker's (here, that the
# plug-in gave no reply) fails with EPIPE, and SIGPIPE, which the requests get at its default,
# does not end the worker.
stop_servers
QEVDRK_LISTEN=127.0.0.1:$port QEVDRK_ROOT=$root QEVDRK_PLUGIN=$work/bin/fast_plugin.so \
  QEVDRK_WORKERS=1 QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
  ASAN_OPTIONS=$asan_options python3 -c 'import os, sys
r, w = os.pipe()
os.close(r)
os.dup2(w, 2)
os.execv(sys.argv[1], sys.argv[1:])' "$work/bin/qevdrk-fcgi" &
fast_pid=$!
pids+=("$fast_pid")
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Fake-Mode: plain' "$(url /metric/health)")" = 200 ] && break
  sleep 0.05
done
served_by=
for i in 1 2 3; do
  fake "no-reader-silent-$i" silent --data x
  expect_status "$out/no-reader-silent-$i" 500
  fake "no-reader-$i" plain --data abc
  expect_status "$out/no-reader-$i" 200
  served_by+="$(sed -n 's/^body=3 pid=//p' "$out/no-reader-$i.body") "
done
read -r -a by <<<"$served_by"
[ "${#by[@]}" = 3 ] && [ "${by[0]}" = "${by[1]}" ] && [ "${by[1]}" = "${by[2]}" ] ||
  fail "the requests were served by workers $served_by: a worker ended on its log's lost reader"

echo "== http: workers that retire every 3 requests under load: every request answered 200"
stop_servers
FAST_WORKERS=2 FAST_MAX_REQUESTS=3 FAST_ASAN_OPTIONS=$asan_options start_server \
  "$work/bin/fast_plugin.so"
log_before=$(wc -l <"$state/error.log")
loads=()
mkdir -p "$out/retire"
for i in $(seq 4); do
  curl -s --http1.1 -H 'X-Fake-Mode: plain' --data abc -o "$out/retire/$i-#1" -w '%{http_code}\n' \
    "$(url '/metric?[1-40]')" >"$out/retire-$i" 2>"$out/retire-$i.err" &
  loads+=("$!")
done
for pid in "${loads[@]}"; do reap "$pid" || fail "a client's curl failed"; done
for i in $(seq 4); do
  [ "$(grep -cx 200 "$out/retire-$i")" = 40 ] ||
    fail "retire-$i: $(sort "$out/retire-$i" | uniq -c | tr '\n' ' ') $(cat "$out/retire-$i.err")"
done
# The workers did retire meanwhile (160 requests, 3 each), and none died.
workers=$(cat "$out"/retire/* | sed -n 's/^body=3 pid=//p' | sort -u | wc -l)
[ "$workers" -ge 20 ] || fail "the requests were served by $workers workers only"
! tail -n +"$((log_before + 1))" "$state/error.log" | grep 'died\|killed\|cannot' ||
  fail "a worker died or failed under retirement"

echo "== http: SIGHUP under keep-alive load: every request answered 200"
stop_servers
FAST_WORKERS=2 FAST_ASAN_OPTIONS=$asan_options start_server "$work/bin/fast_plugin.so"
log_before=$(wc -l <"$state/error.log")
loads=()
for i in $(seq 4); do
  curl -s --http1.1 -H 'X-Fake-Mode: plain' --data abc -o /dev/null \
    -w '%{http_code}\n' "$(url '/metric?[1-300]')" >"$out/reload-$i" 2>"$out/reload-$i.err" &
  loads+=("$!")
done
# Each SIGHUP once the one before is taken: signals of one kind that wait together are one.
for n in $(seq 3); do
  sleep 0.3
  kill -HUP "$fast_pid"
  for _ in $(seq 200); do
    [ "$(tail -n +"$((log_before + 1))" "$state/error.log" | grep -c 'SIGHUP: replacing')" -ge "$n" ] && break
    sleep 0.05
  done
done
for pid in "${loads[@]}"; do reap "$pid" || fail "a client's curl failed"; done
for i in $(seq 4); do
  [ "$(grep -cx 200 "$out/reload-$i")" = 300 ] ||
    fail "reload-$i: $(sort "$out/reload-$i" | uniq -c | tr '\n' ' ') $(cat "$out/reload-$i.err")"
done
[ "$(tail -n +"$((log_before + 1))" "$state/error.log" | grep -c 'SIGHUP: replacing')" = 3 ] ||
  fail "the reloads did not happen: $(cat "$state/error.log")"

echo "== http: QEVDRK_LISTEN: what it takes, what it refuses"
# setting | the runner's line (a refused setting exits 1)
while IFS='|' read -r setting line; do
  status=0
  QEVDRK_LISTEN=$setting QEVDRK_ROOT=$root QEVDRK_PLUGIN=$work/bin/fast_plugin.so \
    QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) timeout 20 "$work/bin/qevdrk-fcgi" \
    2>"$out/listen.err" || status=$?
  [ "$status" = 1 ] || fail "QEVDRK_LISTEN=$setting: exit status $status, wanted 1"
  grep -qF "qevdrk-fcgi: $line" "$out/listen.err" || fail "QEVDRK_LISTEN=$setting: $(cat "$out/listen.err")"
done <<CASES
127.0.0.1|QEVDRK_LISTEN '127.0.0.1' is neither IPV4:PORT nor [IPV6]:PORT
localhost:8080|QEVDRK_LISTEN 'localhost:8080' is neither IPV4:PORT nor [IPV6]:PORT
127.0.0.1:0|QEVDRK_LISTEN '127.0.0.1:0' is neither IPV4:PORT nor [IPV6]:PORT
[::1]|QEVDRK_LISTEN '[::1]' is neither IPV4:PORT nor [IPV6]:PORT
127.0.0.1:$port|cannot listen on 127.0.0.1:$port: Address already in use
CASES

echo "== http: the real plug-in: a metric stored, the health URL, a body past 4 MiB refused"
stop_servers
start_server ""
post "$out/metric" -H "Authorization: Bearer $good" -H 'Content-Type: application/json' \
  --data '{"listener":"http"}'
expect_status "$out/metric" 200
expect_body "$out/metric" "$success_body"
stored | grep -q '"listener":"http"' || fail "the metric was not stored: $(stored)"
stored | grep -q '"ip":"127.0.0.1"' || fail "the metric's address: $(stored)"
curl -s -o "$out/health.body" -D "$out/health.head" "$(url /metric/health)"
expect_status "$out/health" 200
post "$out/large" -H "Authorization: Bearer $good" --data-binary "@$work/five-mib"
expect_status "$out/large" 413
post "$out/no-token" --data '{"a":1}'
expect_status "$out/no-token" 401
# On IPv6 (when the loopback has ::1): the metric's address is the peer's.
if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  stop_servers
  port6=$(free_port)
  QEVDRK_LISTEN="[::1]:$port6" QEVDRK_ROOT=$root QEVDRK_PLUGIN= \
    QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) "$work/bin/qevdrk-fcgi" 2>>"$state/error.log" &
  pids+=("$!")
  for _ in $(seq 100); do
    [ "$(curl -s -g -o /dev/null -w '%{http_code}' "http://[::1]:$port6/metric/health")" = 200 ] && break
    sleep 0.05
  done
  curl -s -g -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $good" --data '{"over":"ipv6"}' \
    "http://[::1]:$port6/metric" >"$out/ipv6"
  [ "$(cat "$out/ipv6")" = 200 ] || fail "over IPv6: $(cat "$out/ipv6")"
  stored | grep -qF '{"ip":"::1","over":"ipv6"}' || fail "over IPv6: $(stored | grep ipv6)"
fi

finish_e2e "e2e.http.listener"
