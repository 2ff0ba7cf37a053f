#!/usr/bin/env bash
# End-to-end test of one web server with the runner and the plug-in:
#   e2e.sh lighttpd|nginx|apache SOURCE_DIR RUNNER PLUGIN TOKEN_TOOL
#   e2e.sh fast|fast-isolated|http SOURCE_DIR FAST_RUNNER PLUGIN TOKEN_TOOL
# "fast" is the fast mode: qevdrk-fcgi behind nginx with its default settings; "fast-isolated"
# the same with QEVDRK_MAX_REQUESTS=1 (a process per request). The fast mode's own cases are
# in tests/e2e_fast/e2e_fast.sh. "http" is qevdrk-fcgi's own HTTP listener (QEVDRK_LISTEN)
# with no web server in front: it serves no pages and takes no trusted proxy, so those cases
# are left out (its own cases are in tests/e2e_fast/e2e_http.sh).
# "apache" and "http" add chunked bodies and "Expect: 100-continue"; "apache" is Apache httpd
# with mod_cgid and deploy/apache.conf.
# Starts the server (and for nginx, fcgiwrap or qevdrk-fcgi) on a free port of 127.0.0.1 with the
# configuration from deploy/, a fresh panel root and a fresh state directory, posts with curl,
# and stops what it started by process id (tests/support/e2e_lib.sh). As root, the CGI runs as
# "nobody", as `make serve` runs it as an unprivileged user. The server is started again with
# plug-in settings in its configuration (QEVDRK_REFUSAL_STATUS, the free-space floor), and with
# the configuration's trusted-proxy block enabled, as an operator would enable it.
set -euo pipefail

server=$1 src=$2 runner=$3 plugin=$4 token_tool=$5

# A few thousand idle connections are opened below; the servers started here inherit the limit.
idle_count=3000
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$src/tests/support/e2e_lib.sh"

start_server ""

start_server ""
good=$(token add 2 client)
revoked=$(token add 2 gone)
low=$(token add 1 reader)
token revoke gone
out=$work/out
mkdir -p "$out"

echo "== a metric with a valid token is stored with the client's address"
# X-Forwarded-For counts for nothing while no proxy is trusted: any client can send it.
for source in 127.0.0.1 127.0.0.2; do
  post "$out/ip-$source" --interface "$source" -H "Authorization: Bearer $good" \
    -H 'X-Forwarded-For: 203.0.113.7' --data "{\"from\":\"$source\"}"
  expect_status "$out/ip-$source" 200
  expect_type "$out/ip-$source" application/json
  expect_body "$out/ip-$source" "$success_body"
  stored | grep -xF "{\"from\":\"$source\",\"ip\":\"$source\"}" >/dev/null ||
    fail "metric from $source not stored as such: $(stored)"
done

echo "== refused callers get 401 or 403 with WWW-Authenticate, the error reply, and store nothing"
# name | Authorization header (none when empty) | status | WWW-Authenticate
while IFS='|' read -r name header status challenge; do
  before=$(stored_count)
  args=()
  [ -n "$header" ] && args=(-H "Authorization: $header")
  post "$out/$name" "${args[@]}" --data '{"refused":true}'
  expect_status "$out/$name" "$status"
  expect_header "$out/$name" WWW-Authenticate "$challenge"
  expect_type "$out/$name" text/xml
  expect_body "$out/$name" "$(error_body 'metric_cgi: access_denied')"
  [ "$(stored_count)" = "$before" ] || fail "$name: a metric was stored"
done <<CASES
no-token||401|Bearer realm="metric"
revoked-token|Bearer $revoked|401|Bearer realm="metric", error="invalid_token"
level-too-low|Bearer $low|403|Bearer realm="metric", error="insufficient_scope"
other-scheme|Basic $good|401|Bearer realm="metric"
CASES

echo "== other methods are not served"
before=$(stored_count)
curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $good" \
  "http://127.0.0.1:$port/metric?a=1" >"$out/get.code"
[ "$(cat "$out/get.code")" = 403 ] || fail "GET /metric answered $(cat "$out/get.code")"
[ "$(stored_count)" = "$before" ] || fail "GET stored a metric"
# Below /metric only the health reaches the runner (ScriptAlias would hand Apache's runner
# any path below it).
for path in metric/ metric/other metric/health/more; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $good" \
    --data '{"below":1}' "http://127.0.0.1:$port/$path")
  case $code in 403 | 404 | 405) ;; *) fail "POST /$path answered $code" ;; esac
done
[ "$(stored_count)" = "$before" ] || fail "a POST below /metric stored a metric"

echo "== bodies at and over the size limit"
limit=4194304
# A JSON object of exactly `limit` bytes is stored; one byte more is refused unread, every
# time, and the web server still delivers the plug-in's reply (the runner drains the body).
{
  printf '{"pad":"'
  head -c $((limit - 10)) /dev/zero | tr '\0' x
  printf '"}'
} >"$work/at-limit"
printf ' ' | cat "$work/at-limit" - >"$work/over-limit"
[ "$(stat -c %s "$work/at-limit")" = $limit ] || fail "at-limit body has the wrong size"
post "$out/at-limit" -H "Authorization: Bearer $good" -H 'Content-Type: application/json' \
  --data-binary "@$work/at-limit"
expect_status "$out/at-limit" 200
expect_body "$out/at-limit" "$success_body"
stored | grep '^{"ip":"127.0.0.1","pad":"xxx' >/dev/null || fail "the body at the limit was not stored"
before=$(stored_count)
for i in $(seq 10); do
  post "$out/over-limit-$i" -H "Authorization: Bearer $good" -H 'Content-Type: application/json' \
    --data-binary "@$work/over-limit"
  expect_status "$out/over-limit-$i" 413
  expect_body "$out/over-limit-$i" "$(error_body \
    'qevcgi: declared body length 4194305 is out of range (0 to 4194304)')"
done
[ "$(stored_count)" = "$before" ] || fail "a body over the limit was stored"

echo "== a gzip body is stored; bodies that are not JSON or not decodable are refused"
printf '{"gz":1}' | gzip -c >"$work/gz-body"
post "$out/gzip" -H "Authorization: Bearer $good" -H 'Content-Encoding: gzip' \
  --data-binary "@$work/gz-body"
expect_status "$out/gzip" 200
expect_body "$out/gzip" "$success_body"
stored | grep -xF '{"gz":1,"ip":"127.0.0.1"}' >/dev/null || fail "the gzip body was not stored"
before=$(stored_count)
# name | Content-Encoding (none when empty) | body | status | error
while IFS='|' read -r name coding body status error; do
  args=()
  [ -n "$coding" ] && args=(-H "Content-Encoding: $coding")
  post "$out/$name" -H "Authorization: Bearer $good" "${args[@]}" --data "$body"
  expect_status "$out/$name" "$status"
  expect_type "$out/$name" text/xml
  expect_body "$out/$name" "$(error_body "metric_cgi: $error")"
done <<'CASES'
not-json||a=1&b=2|400|the body is not valid JSON
bad-batch-item||{"a":1} 2|400|item 2 of the batch is not a JSON object
corrupt-gzip|gzip|{"a":1}|400|the body is not valid gzip
unsupported-coding|br|{"a":1}|415|the body&apos;s Content-Encoding &apos;br&apos; is not supported
CASES
[ "$(stored_count)" = "$before" ] || fail "a refused body was stored"

echo "== a metric that cannot be stored gets 503 with Retry-After"
# A file where the spool directory must be makes every save fail until it is gone.
spool=$root/var/qevdrk_metric
mv "$spool" "$spool.away"
touch "$spool"
post "$out/unavailable" -H "Authorization: Bearer $good" --data '{"lost":1}'
rm "$spool"
mv "$spool.away" "$spool"
expect_status "$out/unavailable" 503
grep -qi '^Retry-After: 10' "$out/unavailable.head" || fail "no Retry-After: $(cat "$out/unavailable.head")"
expect_type "$out/unavailable" text/xml
expect_body "$out/unavailable" "$(error_body 'metric_cgi: the metric could not be stored')"
stored | grep -F '"lost"' >/dev/null && fail "a metric refused with 503 was stored"
post "$out/available-again" -H "Authorization: Bearer $good" --data '{"back":1}'
expect_status "$out/available-again" 200

# health OUT [curl options...]: asks /metric/health, without a token; OUT.head, OUT.body.
health() {
  local out=$1
  shift
  curl -s --http1.1 --max-time 30 -o "$out.body" -D "$out.head" "$@" \
    "http://127.0.0.1:$port/metric/health" || true
}
# expect_unhealthy OUT REASON: the health's 503, with Retry-After and REASON in JSON.
expect_unhealthy() {
  expect_status "$1" 503
  grep -qi '^Retry-After: [1-9]' "$1.head" || fail "$1: no Retry-After"
  expect_type "$1" application/json
  expect_body "$1" "{\"status\":\"unavailable\",\"reason\":\"$2\"}"
}

echo "== the health: ok, or 503 while no metric could be stored; other methods 405"
# The spool lock held by a process that stops while it holds it, as a stalled writer would.
lock_holder='import fcntl, os, signal, sys
lock = open(sys.argv[1], "rb")
fcntl.flock(lock, fcntl.LOCK_EX)
print("held", flush=True)
os.kill(os.getpid(), signal.SIGSTOP)'
# name | method | the spool's state (ok, unwritable, locked) | status | reason of a 503
while IFS='|' read -r name method condition status reason; do
  before=$(stored_count)
  case $method in
    HEAD) args=(--head) ;;
    POST) args=(--data '{"health":1}') ;;
    *) args=() ;;
  esac
  case $condition in
    unwritable)
      mode=$(stat -c %a "$spool")
      chmod a-w "$spool"
      health "$out/health-$name" "${args[@]}"
      chmod "$mode" "$spool"
      ;;
    locked)
      coproc holder { exec python3 -c "$lock_holder" "$spool/metric.lock"; }
      holder_pid=$holder_PID
      read -r -t 30 held <&"${holder[0]}" || held=
      [ "$held" = held ] && health "$out/health-$name" "${args[@]}"
      kill -KILL "$holder_pid" 2>/dev/null || true
      wait "$holder_pid" 2>/dev/null || true
      [ "$held" = held ] || fail "$name: the lock holder did not take the lock"
      ;;
    *) health "$out/health-$name" "${args[@]}" ;;
  esac
  case $status in
    200)
      expect_status "$out/health-$name" 200
      expect_type "$out/health-$name" application/json
      # curl takes no body after the head of a HEAD reply.
      [ "$method" = HEAD ] || expect_body "$out/health-$name" '{"status":"ok"}'
      ;;
    503) expect_unhealthy "$out/health-$name" "$reason" ;;
    405)
      expect_status "$out/health-$name" 405
      expect_header "$out/health-$name" Allow 'GET, HEAD'
      expect_type "$out/health-$name" text/xml
      ;;
  esac
  [ "$(stored_count)" = "$before" ] || fail "$name: the health stored a metric"
done <<'CASES'
ok|GET|ok|200
head|HEAD|ok|200
post|POST|ok|405
unwritable|GET|unwritable|503|the spool directory is not writable
locked|GET|locked|503|the spool lock is held too long
ok-again|GET|ok|200
CASES

echo "== 16 clients posting 50 metrics each at once lose nothing"
before=$(stored_count)
for c in $(seq 16); do
  for i in $(seq 50); do
    [ "$i" = 1 ] || echo next
    printf 'url = "http://127.0.0.1:%s/metric"\n' "$port"
    printf 'header = "Authorization: Bearer %s"\n' "$good"
    printf 'data = "{\\"c\\":%d,\\"i\\":%d}"\n' "$c" "$i"
    printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n'
  done >"$work/client-$c.curl"
  curl -s --http1.1 -K "$work/client-$c.curl" >"$work/client-$c.codes" &
  clients+=("$!")
done
for pid in "${clients[@]}"; do reap "$pid" || fail "a client's curl failed"; done
codes=$(cat "$work"/client-*.codes | sort | uniq -c | tr -s ' ')
[ "$codes" = " 800 200" ] || fail "replies to the clients: $codes"
[ "$(stored_count)" = $((before + 800)) ] || fail "stored $(($(stored_count) - before)) of 800"
for c in $(seq 16); do
  for i in $(seq 50); do echo "{\"c\":$c,\"i\":$i,\"ip\":\"127.0.0.1\"}"; done
done | sort >"$work/expected"
stored | grep '^{"c":' | sort >"$work/got"
cmp -s "$work/expected" "$work/got" || fail "stored metrics differ from those posted"

if [ "$server" != apache ] && [ "$server" != http ]; then
  echo "== pages are served with their types, the page at /"
  curl -s -o "$out/page.body" -D "$out/page.head" "http://127.0.0.1:$port/"
  expect_status "$out/page" 200
  expect_type "$out/page" text/html
  grep -q '<h1>Send a metric</h1>' "$out/page.body" || fail "the page at / is not the form"
  curl -s -o /dev/null -D "$out/script.head" "http://127.0.0.1:$port/metric.js"
  expect_status "$out/script" 200
  grep -Eqi '^Content-Type: (text|application)/javascript' "$out/script.head" ||
    fail "metric.js: $(grep -i '^Content-Type' "$out/script.head")"
fi

if [ "$server" = nginx ]; then
  # A headless Chromium loads test pages and dumps their document once the page is done
  # (virtual time: timers run at once, network waits count). Each page writes the outcome of
  # its fetch into the document; what is stored is read from the spool.
  browser() { # browser NAME URL: the page's document in $out/NAME.dom
    timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run \
      --disable-extensions --disable-background-networking --user-data-dir="$work/chrome-$1" \
      --host-resolver-rules='MAP allowed.test 127.0.0.1, MAP other.test 127.0.0.1' \
      --virtual-time-budget=20000 --dump-dom "$2" >"$out/$1.dom" 2>"$out/$1.chrome.log" ||
      fail "$1: chromium failed: $(tail -5 "$out/$1.chrome.log")"
  }
  page() { # page FILE TARGET FROM: a page that posts {"from":FROM} to TARGET with keepalive
    cat >"$state/www/$1" <<PAGE
<!doctype html><html><head><meta charset="utf-8"></head><body><pre id="out">not run</pre>
<script>
fetch('$2', {method: 'POST', keepalive: true,
  headers: {'Authorization': 'Bearer $good', 'Content-Type': 'application/json'},
  body: JSON.stringify({from: '$3'})})
  .then(r => r.text()).then(t => { document.getElementById('out').textContent = 'reply:' + t; })
  .catch(e => { document.getElementById('out').textContent = 'failed:' + e; });
</script></body></html>
PAGE
  }
  page same.html /metric same-origin
  page cross.html "http://127.0.0.1:$port/metric" cross-origin

  echo "== browser: the page at / runs its script"
  browser index "http://127.0.0.1:$port/"
  grep -q 'nothing sent yet' "$out/index.dom" || fail "the page's script did not run"

  echo "== browser: a same-origin fetch with keepalive is stored"
  browser same "http://127.0.0.1:$port/same.html"
  grep -qF 'reply:{"status":"success"}' "$out/same.dom" || fail "same: $(grep out "$out/same.dom")"
  stored | grep -xF '{"from":"same-origin","ip":"127.0.0.1"}' >/dev/null || fail "same: not stored"

  echo "== browser: a cross-origin fetch from an allowed origin is stored"
  browser allowed "http://allowed.test:$port/cross.html"
  grep -qF 'reply:{"status":"success"}' "$out/allowed.dom" ||
    fail "allowed: $(grep out "$out/allowed.dom")"
  [ "$(stored | grep -cxF '{"from":"cross-origin","ip":"127.0.0.1"}')" = 1 ] ||
    fail "allowed: not stored once"

  echo "== browser: a cross-origin fetch from another origin is blocked, nothing stored"
  before=$(stored_count)
  browser other "http://other.test:$port/cross.html"
  grep -q 'failed:TypeError' "$out/other.dom" || fail "other: $(grep out "$out/other.dom")"
  [ "$(stored_count)" = "$before" ] || fail "other: a metric was stored"

fi

if [ "$server" != lighttpd ]; then
  echo "== the preflight answers only the allowed origins, never with *"
  # name | Origin | the Access-Control-Allow-Origin wanted (none when empty)
  while IFS='|' read -r name origin want; do
    curl -s -o /dev/null -D "$out/$name.head" -X OPTIONS -H "Origin: $origin" \
      -H 'Access-Control-Request-Method: POST' \
      -H 'Access-Control-Request-Headers: authorization,content-type' \
      "http://127.0.0.1:$port/metric"
    expect_status "$out/$name" 204
    got=$(grep -i '^Access-Control-Allow-Origin:' "$out/$name.head" | cut -d' ' -f2 | tr -d '\r' || true)
    [ "$got" = "$want" ] || fail "$name: Access-Control-Allow-Origin '$got', wanted '$want'"
    if [ -n "$want" ]; then
      grep -qi '^Access-Control-Allow-Headers: Authorization, Content-Type' "$out/$name.head" ||
        fail "$name: no Access-Control-Allow-Headers"
    fi
    ! grep -qi '^Access-Control-Allow-Credentials' "$out/$name.head" || fail "$name: credentials"
    # The POST's reply carries the same, so that an allowed page's script can read it.
    post "$out/$name-post" -H "Origin: $origin" -H "Authorization: Bearer $good" --data '{"o":1}'
    expect_body "$out/$name-post" "$success_body"
    got=$(grep -i '^Access-Control-Allow-Origin:' "$out/$name-post.head" | cut -d' ' -f2 |
      tr -d '\r' || true)
    [ "$got" = "$want" ] || fail "$name-post: Access-Control-Allow-Origin '$got', wanted '$want'"
    if [ -n "$want" ]; then
      grep -qi '^Access-Control-Expose-Headers: Retry-After' "$out/$name-post.head" ||
        fail "$name-post: Retry-After not exposed"
    fi
    # A refusal carries them too, so that the page's script can read why it was refused.
    post "$out/$name-refused" -H "Origin: $origin" --data '{"o":1}'
    expect_status "$out/$name-refused" 401
    expect_header "$out/$name-refused" Access-Control-Allow-Origin "$want"
    grep -qi '^Vary: .*Origin' "$out/$name-refused.head" || fail "$name-refused: no Vary: Origin"
    if [ -n "$want" ]; then
      expect_header "$out/$name-refused" Access-Control-Expose-Headers \
        'Retry-After, WWW-Authenticate'
    else
      # Nothing of CORS beside an origin that is not allowed, nor without one.
      ! grep -qi '^Access-Control-' "$out/$name-post.head" "$out/$name-refused.head" ||
        fail "$name: an Access-Control- header for an origin not allowed"
    fi
  done <<CASES
preflight-allowed|http://allowed.test:$port|http://allowed.test:$port
preflight-other|http://other.test:$port|
preflight-lookalike|http://allowed.test.example:$port|
CASES
  # No Origin at all (curl, a service): no CORS header on the reply.
  post "$out/no-origin" -H "Authorization: Bearer $good" --data '{"o":2}'
  expect_body "$out/no-origin" "$success_body"
  ! grep -qi '^Access-Control-' "$out/no-origin.head" || fail "no-origin: an Access-Control- header"
fi

if [ "$server" = apache ] || [ "$server" = http ]; then
  echo "== $server: chunked bodies and Expect: 100-continue are stored whole"
  # name | curl options | body size
  head -c 204800 /dev/zero | tr '\0' y >"$work/pad-200k"
  while IFS='|' read -r name option pad; do
    if [ "$pad" = 0 ]; then
      body="{\"case\":\"$name\"}"
    else
      body="{\"case\":\"$name\",\"pad\":\"$(head -c "$pad" "$work/pad-200k")\"}"
    fi
    printf '%s' "$body" >"$work/$name.json"
    post "$out/$name" --max-time 30 -H "Authorization: Bearer $good" -H "$option" \
      --data-binary "@$work/$name.json"
    expect_status "$out/$name" 200
    expect_body "$out/$name" "$success_body"
    stored | grep "^{\"case\":\"$name\",\"ip\":\"127.0.0.1\"" >/dev/null ||
      fail "$name: not stored"
  done <<CASES
chunked-small|Transfer-Encoding: chunked|0
chunked-200k|Transfer-Encoding: chunked|204800
expect-continue|Expect: 100-continue|204800
expect-continue-small|Expect: 100-continue|0
CASES
  grep -q '^HTTP/1.1 100 Continue' "$out/expect-continue.head" || fail "no 100 Continue"

  echo "== $server: a chunked batch is stored whole, a chunked body at the limit is stored"
  printf '{"chunked":1}\n{"chunked":2}\n{"chunked":3}\n' >"$work/batch.ndjson"
  post "$out/chunked-batch" -H "Authorization: Bearer $good" -H 'Transfer-Encoding: chunked' \
    -H 'Content-Type: application/x-ndjson' --data-binary "@$work/batch.ndjson"
  expect_body "$out/chunked-batch" "$success_body"
  [ "$(stored | grep -c '^{"chunked":[123],"ip":"127.0.0.1"}$')" = 3 ] || fail "chunked batch"
  post "$out/chunked-at-limit" --max-time 60 -H "Authorization: Bearer $good" \
    -H 'Transfer-Encoding: chunked' --data-binary "@$work/at-limit"
  expect_status "$out/chunked-at-limit" 200
  expect_body "$out/chunked-at-limit" "$success_body"
  [ "$(stored | grep -c '^{"ip":"127.0.0.1","pad":"xxx')" = 2 ] ||
    fail "the chunked body at the limit was not stored"

  echo "== $server: a chunked body over the limit is refused by its length, the reply goes through"
  before=$(stored_count)
  for i in 1 2 3; do
    post "$out/chunked-over-$i" --max-time 60 -H "Authorization: Bearer $good" \
      -H 'Transfer-Encoding: chunked' --data-binary "@$work/over-limit"
    expect_status "$out/chunked-over-$i" 413
    expect_body "$out/chunked-over-$i" "$(error_body \
      'qevcgi: declared body length 4194305 is out of range (0 to 4194304)')"
  done
  [ "$(stored_count)" = "$before" ] || fail "a chunked body over the limit was stored"
  # A refused chunked body is read to its end as well: the caller is refused, not reset.
  post "$out/chunked-refused" -H "Authorization: Bearer $low" -H 'Transfer-Encoding: chunked' \
    --data-binary "@$work/over-limit"
  expect_status "$out/chunked-refused" 403
  expect_body "$out/chunked-refused" "$(error_body 'metric_cgi: access_denied')"
fi

echo "== $idle_count idle connections, and a client still stores its metric"
# Connections that send nothing, then as many that send only a request's first line, each
# held while a real client posts: the server must keep accepting and serve it.
for kind in silent partial; do
  if [ -z "${IDLE_CLIENTS:-}" ]; then
    echo "skip: IDLE_CLIENTS (the idle client program) is not set"
    break
  fi
  idle_args=()
  [ $kind = partial ] && idle_args=(partial)
  coproc idle { exec "$IDLE_CLIENTS" "$port" "$idle_count" 60 "${idle_args[@]}" 2>&1; }
  read -r -t 30 opened <&"${idle[0]}" || fail "$kind: the idle clients did not report"
  [ "$opened" = "open $idle_count" ] || fail "$kind: idle clients: $opened"
  before=$(stored_count)
  post "$out/idle-$kind" --max-time 30 -H "Authorization: Bearer $good" --data "{\"idle\":\"$kind\"}"
  expect_status "$out/idle-$kind" 200
  expect_body "$out/idle-$kind" "$success_body"
  stored | grep -xF "{\"idle\":\"$kind\",\"ip\":\"127.0.0.1\"}" >/dev/null ||
    fail "$kind: the metric was not stored"
  # End of input: the idle clients report and close their connections.
  to_idle=${idle[1]}
  exec {to_idle}>&-
  read -r -t 30 still <&"${idle[0]}" || true
  echo "   $kind: $opened, after the client's request: ${still:-?}"
  wait "$idle_PID" 2>/dev/null || true
done

echo "== QEVDRK_REFUSAL_STATUS=200: refusals are HTTP 200 again, 503 stays; below the floor"
# A floor of 100% leaves every save short of space: the metric is not stored (503), and the
# health says so.
stop_servers
plugin_settings=(QEVDRK_SPOOL_MIN_FREE=100% QEVDRK_REFUSAL_STATUS=200)
start_server ""
plugin_settings=()
before=$(stored_count)
# name | Authorization header (none when empty) | body | status | error
while IFS='|' read -r name header body status error; do
  args=()
  [ -n "$header" ] && args=(-H "Authorization: $header")
  post "$out/compat-$name" "${args[@]}" --data "$body"
  expect_status "$out/compat-$name" "$status"
  expect_type "$out/compat-$name" text/xml
  expect_body "$out/compat-$name" "$(error_body "metric_cgi: $error")"
done <<CASES
no-token||{"compat":1}|200|access_denied
not-json|Bearer $good|a=1|200|the body is not valid JSON
below-floor|Bearer $good|{"compat":2}|503|the spool is full, try again later
CASES
grep -qi '^Retry-After: 60' "$out/compat-below-floor.head" || fail "below-floor: no Retry-After: 60"
[ "$(stored_count)" = "$before" ] || fail "a metric was stored below the floor"
health "$out/health-below-floor"
expect_unhealthy "$out/health-below-floor" 'the spool is below its free-space floor'

echo "== rate limits: one address under one token, across every process that serves"
# 0.1 requests a second: a burst of one. The second request within seconds is over the limit
# whichever process serves it; another address has a bucket of its own.
stop_servers
plugin_settings=(QEVDRK_RATE=0.1)
start_server ""
plugin_settings=()
# name | source address | status
while IFS='|' read -r name source status; do
  post "$out/rate-$name" --interface "$source" -H "Authorization: Bearer $good" \
    --data "{\"rate\":\"$name\"}"
  expect_status "$out/rate-$name" "$status"
done <<'CASES'
first|127.0.0.1|200
second|127.0.0.1|429
other-address|127.0.0.2|200
CASES
expect_body "$out/rate-second" "$(error_body 'metric_cgi: too many requests, try again later')"
grep -qiE '^Retry-After: ([5-9]|10)\s*$' "$out/rate-second.head" ||
  fail "rate-second: no Retry-After of about 10 s: $(cat "$out/rate-second.head")"
stored | grep -qF '"rate":"second"' && fail "a request over the limit was stored"

if [ "$server" != http ]; then
  echo "== behind a trusted proxy, the client's address from X-Forwarded-For"
  # The configuration's trusted-proxy block enabled for 127.0.0.1: its X-Forwarded-For names the
  # client, the last address there that is no trusted proxy; anyone else's is ignored.
  stop_servers
  trusted_proxy=127.0.0.1
  start_server ""
  trusted_proxy=
  # name | the address the request comes from | X-Forwarded-For | "ip" stored
  while IFS='|' read -r name source forwarded ip; do
    post "$out/proxy-$name" --interface "$source" -H "Authorization: Bearer $good" \
      -H "X-Forwarded-For: $forwarded" --data "{\"via\":\"$name\"}"
    expect_body "$out/proxy-$name" "$success_body"
    stored | grep -xF "{\"ip\":\"$ip\",\"via\":\"$name\"}" >/dev/null ||
      fail "$name: not stored with ip $ip: $(stored | grep -F "\"via\":\"$name\"")"
  done <<'CASES'
trusted|127.0.0.1|203.0.113.7|203.0.113.7
client-sent-hop|127.0.0.1|198.51.100.9, 203.0.113.7|203.0.113.7
two-proxies|127.0.0.1|203.0.113.7, 127.0.0.1|203.0.113.7
not-a-proxy|127.0.0.2|203.0.113.7|127.0.0.2
CASES
else
  # Without the rate limits again.
  stop_servers
  start_server ""
fi

echo "== the schema at the endpoint: what the table refuses gets 400; a changed file counts at once"
# The file as `qevdrk-spool schema` puts it in place: root's (here the test's user's), 0644,
# renamed over the old one. Long-lived workers notice each change at their next request.
schema=$root/etc/qevdrk_schema.json
# name | the type of the column "value" (- : no schema file) | body | status | error
while IFS='|' read -r name type body status error; do
  if [ "$type" = - ]; then
    rm -f "$schema"
  else
    printf '{"table":"qevdrk.metrics","columns":[\n{"default_expression":"","default_type":"","name":"value","type":"%s"}\n]}\n' \
      "$type" >"$schema.new"
    chmod 644 "$schema.new"
    mv "$schema.new" "$schema"
  fi
  # Several times, so that more than one worker of the fast mode answers.
  for i in 1 2 3 4; do
    post "$out/schema-$name-$i" -H "Authorization: Bearer $good" \
      --data-binary "$(printf '%b' "${body//@/$name-$i}")"
    expect_status "$out/schema-$name-$i" "$status"
    if [ "$status" = 200 ]; then
      expect_body "$out/schema-$name-$i" "$success_body"
      stored | grep -qF "\"schema\":\"$name-$i\"" || fail "schema $name: not stored"
    else
      # The XML escapes the quotes: a parser reads "value".
      expect_body "$out/schema-$name-$i" "$(error_body "metric_cgi: ${error//\"/\&quot;}")"
      ! stored | grep -qF "\"schema\":\"$name-$i\"" || fail "schema $name: stored"
    fi
  done
done <<'CASES'
float-fits|Float64|{"schema":"@","value":1.5}|200|
float-refuses-text|Float64|{"schema":"@","value":"x"}|400|"value" must be a number (Float64)
batch|Float64|{"schema":"@","value":1}\n{"schema":"@","value":[1]}|400|item 2 of the batch: "value" must be a number (Float64)
string-takes-text|String|{"schema":"@","value":"x"}|200|
string-refuses-number|String|{"schema":"@","value":1}|400|"value" must be a string (String)
no-file|-|{"schema":"@","value":[1]}|200|
CASES

if [ "$server" != fast ] && [ "$server" != fast-isolated ] && [ "$server" != http ]; then
  echo "== a plug-in that cannot be loaded gives 500 and a line in the error log"
  stop_servers
  start_server "$work/bin/missing.so"
  post "$out/missing" -H "Authorization: Bearer $good" --data '{}'
  expect_status "$out/missing" 500
  grep -q "qevdrk-cgi: cannot load plug-in '$work/bin/missing.so'" "$state/error.log" ||
    fail "the error log lacks the runner's line"
fi

finish_e2e "$server"
