#!/usr/bin/env bash
# End-to-end test of one web server with the runner and the plug-in:
#   e2e.sh lighttpd|nginx|apache SOURCE_DIR RUNNER PLUGIN TOKEN_TOOL
#   e2e.sh fast|fast-isolated SOURCE_DIR FAST_RUNNER PLUGIN TOKEN_TOOL TEST_PLUGIN CUT_SHORT_CLIENT
# "fast" is the fast mode: qevdrk-fcgi behind nginx with its default settings; after the common
# cases it runs its own, with TEST_PLUGIN (tests/e2e_fast/fast_plugin.cpp) and CUT_SHORT_CLIENT
# (tests/e2e_fast/fcgi_cut_short.c). "fast-isolated" runs the common cases with
# QEVDRK_MAX_REQUESTS=1 (a process per request), then checks that each request had its own.
# "apache" is Apache httpd with mod_cgid and deploy/apache.conf, and adds chunked bodies and
# "Expect: 100-continue".
# Starts the server (and for nginx, fcgiwrap or qevdrk-fcgi) on a free port of 127.0.0.1 with the
# configuration from deploy/, a fresh panel root and a fresh state directory, posts with curl,
# and stops what it started by process id. As root, the CGI runs as "nobody", as `make serve`
# runs it as an unprivileged user.
set -euo pipefail

server=$1 src=$2 runner=$3 plugin=$4 token_tool=$5 test_plugin=${6:-} cut_short=${7:-}

# A few thousand idle connections are opened below; the servers started here inherit the limit.
idle_count=3000
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d /tmp/qevdrk-e2e.XXXXXX)
chmod 755 "$work"
# stop_servers stops what start_server started.
source "$src/tests/support/servers.sh"
cleanup() {
  stop_servers
  if [ "${failed:-1}" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- server log" >&2
  cat "$work"/state/*.log >&2 2>/dev/null || true
  exit 1
}

# The layout that `make serve` uses: the runner with the plug-in beside it, the panel root.
root=$work/panel
state=$work/state
mkdir -p "$work/bin" "$root/etc" "$root/var" "$state/www"
cp "$runner" "$plugin" "$work/bin/"
# The pages that `make serve` serves, and the origins nginx allows to post cross-origin (any
# port: the server's port is chosen as it starts).
cp "$src/www/index.html" "$src/www/metric.js" "$state/www/"
printf '%s\n' '~^http://allowed\.test:[0-9]+$ $http_origin;' >"$state/cors-origins.conf"
touch "$state/error.log"
run_as=()
cgi_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  cgi_user=nobody
  run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  chown -R nobody: "$root/etc" "$root/var"
  # The state directory stays root's: nginx's master writes its pid and log there as root, and
  # the CGI's user must not be able to put a link in their place. lighttpd opens its log as its
  # own user; fcgiwrap makes its socket as the CGI's user, and qevdrk-fcgi removes its own as
  # that user when it stops, in a directory of that user's.
  chown nobody: "$state/error.log"
fi
sockets=$work/sockets
mkdir -p "$sockets"
if [ "$(id -u)" -eq 0 ]; then
  chown nobody: "$sockets"
fi

token() { "$token_tool" --root "$root" "$@" 2>/dev/null; }

port=
# Starts the server on a random port, again on another one when that one is taken. Answers
# once the server answers HTTP.
start_server() {
  local plugin_setting=$1 attempt pid
  for attempt in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    case $server in
      lighttpd)
        # In the foreground lighttpd leaves the CGI's standard error on its own.
        QEVDRK_PORT=$port QEVDRK_RUNNER=$work/bin/qevdrk-cgi QEVDRK_ROOT=$root \
          QEVDRK_PLUGIN=$plugin_setting QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
          QEVDRK_DOCROOT=$state/www QEVDRK_ERRORLOG=$state/error.log \
          lighttpd -D -f "$src/deploy/lighttpd.conf" 2>>"$state/error.log" &
        pid=$!
        pids+=("$pid")
        ;;
      nginx)
        # fcgiwrap in a process group of its own, so that its workers stop with it.
        rm -f "$sockets/fcgiwrap.sock"
        setsid "${run_as[@]}" fcgiwrap -c 4 -s "unix:$sockets/fcgiwrap.sock" 2>>"$state/error.log" &
        groups+=("$!")
        sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|$cgi_user $(id -gn "$cgi_user")|g" \
          -e "s|@SOCKET@|$sockets/fcgiwrap.sock|g; s|@RUNNER@|$work/bin/qevdrk-cgi|g" \
          -e "s|@ROOT@|$root|g; s|@PLUGIN@|$plugin_setting|g" \
          "$src/deploy/nginx.conf" >"$state/nginx.conf"
        nginx -c "$state/nginx.conf" -g 'daemon off;' 2>>"$state/error.log" &
        pid=$!
        pids+=("$pid")
        ;;
      fast | fast-isolated)
        rm -f "$sockets/fcgi.sock"
        QEVDRK_SOCKET=$sockets/fcgi.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$plugin_setting \
          QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
          QEVDRK_WORKERS=${FAST_WORKERS:-} QEVDRK_TIMEOUT=${FAST_TIMEOUT:-} \
          QEVDRK_MAX_REQUESTS=${FAST_MAX_REQUESTS:-$([ "$server" = fast-isolated ] && echo 1)} \
          QEVDRK_MAX_MEMORY=${FAST_MAX_MEMORY:-} \
          ASAN_OPTIONS=${FAST_ASAN_OPTIONS:-${ASAN_OPTIONS:-}} \
          "$work/bin/qevdrk-fcgi" 2>>"$state/error.log" &
        fast_pid=$!
        pids+=("$fast_pid")
        for _ in $(seq 100); do
          [ -S "$sockets/fcgi.sock" ] || ! kill -0 "$fast_pid" 2>/dev/null && break
          sleep 0.05
        done
        sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|$cgi_user $(id -gn "$cgi_user")|g" \
          -e "s|@SOCKET@|$sockets/fcgi.sock|g; s|@WORKERS@|2|g" \
          "$src/deploy/nginx-fast.conf" >"$state/nginx.conf"
        nginx -c "$state/nginx.conf" -g 'daemon off;' 2>>"$state/error.log" &
        pid=$!
        pids+=("$pid")
        ;;
      apache)
        # A server of its own: the modules deploy/apache.conf needs, its settings as Defines.
        cat >"$state/apache.conf" <<CONF
ServerRoot $state
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $state/apache.pid
ErrorLog $state/error.log
LogLevel warn
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so
LoadModule env_module /usr/lib/apache2/modules/mod_env.so
LoadModule setenvif_module /usr/lib/apache2/modules/mod_setenvif.so
LoadModule headers_module /usr/lib/apache2/modules/mod_headers.so
LoadModule rewrite_module /usr/lib/apache2/modules/mod_rewrite.so
ScriptSock $state/cgid.sock
DocumentRoot $state/www
$([ "$(id -u)" -eq 0 ] && echo "User $cgi_user" && echo "Group $(id -gn "$cgi_user")")
Define QEVDRK_RUNNER $work/bin/qevdrk-cgi
Define QEVDRK_ROOT $root
Define QEVDRK_PLUGIN ${plugin_setting:-$work/bin/metric_cgi.so}
Define QEVDRK_CORS_ORIGINS "^http://allowed\\.test:[0-9]+\$"
# The MPM's limits that deploy/apache.conf names for a server that mostly takes metrics: they
# are server-wide, so the file itself leaves them to the server's configuration.
ServerLimit 32
ThreadsPerChild 64
MaxRequestWorkers 2048
StartServers 32
MinSpareThreads 64
MaxSpareThreads 2048
ListenBacklog 4096
Include $src/deploy/apache.conf
CONF
        apache2 -f "$state/apache.conf" -DFOREGROUND 2>>"$state/error.log" &
        pid=$!
        pids+=("$pid")
        ;;
    esac
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ]; then
        # Someone answers; it is this server if it is still alive (a server that could not
        # bind the port exits at once).
        sleep 0.1
        kill -0 "$pid" 2>/dev/null && return 0
        break
      fi
      sleep 0.05
    done
    stop_servers
  done
  fail "$server did not start"
}

# post OUT_PREFIX [curl options...]: posts to /metric; OUT_PREFIX.head, OUT_PREFIX.body.
post() {
  local out=$1
  shift
  curl -s --http1.1 -o "$out.body" -D "$out.head" "$@" "http://127.0.0.1:$port/metric"
}

# The metrics stored so far, one per line, from the spool file and the files moved aside.
stored() { cat "$root"/var/qevdrk_metric/metric* 2>/dev/null | grep -v '^#METRIC_HEADER:' || true; }
stored_count() { stored | wc -l; }

expect_status() {
  local out=$1 want=$2 got
  got=$(grep '^HTTP/' "$out.head" | tail -1 | cut -d' ' -f2) # the last: after "100 Continue"
  [ "$got" = "$want" ] || fail "$out: HTTP status $got, wanted $want"
}

success_body='{"status":"success"}'
error_body() {
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<doc><error>%s</error></doc>' "$1"
}
expect_body() {
  local out=$1 want=$2
  [ "$(cat "$out.body")" = "$want" ] || fail "$out: body '$(cat "$out.body")', wanted '$want'"
  [ "$(tail -c1 "$out.body" | od -An -c | tr -d ' ')" = '\n' ] || fail "$out: no final newline"
}
expect_type() {
  grep -qi "^Content-Type: $2" "$1.head" || fail "$1: wanted Content-Type $2"
}

start_server ""
good=$(token add 2 client)
revoked=$(token add 2 gone)
low=$(token add 1 reader)
token revoke gone
out=$work/out
mkdir -p "$out"

echo "== a metric with a valid token is stored with the client's address"
for source in 127.0.0.1 127.0.0.2; do
  post "$out/ip-$source" --interface "$source" -H "Authorization: Bearer $good" \
    --data "{\"from\":\"$source\"}"
  expect_status "$out/ip-$source" 200
  expect_type "$out/ip-$source" application/json
  expect_body "$out/ip-$source" "$success_body"
  stored | grep -xF "{\"from\":\"$source\",\"ip\":\"$source\"}" >/dev/null ||
    fail "metric from $source not stored as such: $(stored)"
done

echo "== refused callers get the error reply and store nothing"
# name | Authorization header (none when empty)
while IFS='|' read -r name header; do
  before=$(stored_count)
  args=()
  [ -n "$header" ] && args=(-H "Authorization: $header")
  post "$out/$name" "${args[@]}" --data '{"refused":true}'
  expect_status "$out/$name" 200
  expect_type "$out/$name" text/xml
  expect_body "$out/$name" "$(error_body 'metric_cgi: access_denied')"
  [ "$(stored_count)" = "$before" ] || fail "$name: a metric was stored"
done <<CASES
no-token|
revoked-token|Bearer $revoked
level-too-low|Bearer $low
other-scheme|Basic $good
CASES

echo "== other methods are not served"
before=$(stored_count)
curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $good" \
  "http://127.0.0.1:$port/metric?a=1" >"$out/get.code"
[ "$(cat "$out/get.code")" = 403 ] || fail "GET /metric answered $(cat "$out/get.code")"
[ "$(stored_count)" = "$before" ] || fail "GET stored a metric"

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
  expect_status "$out/over-limit-$i" 200
  expect_body "$out/over-limit-$i" "$(error_body \
    'qevcgi: declared body length 4194305 is out of range (0 to 4194304)')"
done
[ "$(stored_count)" = "$before" ] || fail "a body over the limit was stored"

echo "== a gzip body is stored; a body that is not JSON is refused"
printf '{"gz":1}' | gzip -c >"$work/gz-body"
post "$out/gzip" -H "Authorization: Bearer $good" -H 'Content-Encoding: gzip' \
  --data-binary "@$work/gz-body"
expect_status "$out/gzip" 200
expect_body "$out/gzip" "$success_body"
stored | grep -xF '{"gz":1,"ip":"127.0.0.1"}' >/dev/null || fail "the gzip body was not stored"
before=$(stored_count)
post "$out/not-json" -H "Authorization: Bearer $good" --data 'a=1&b=2'
expect_status "$out/not-json" 200
expect_body "$out/not-json" "$(error_body 'metric_cgi: the body is not valid JSON')"
[ "$(stored_count)" = "$before" ] || fail "a body that is not JSON was stored"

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
for pid in "${clients[@]}"; do wait "$pid" || fail "a client's curl failed"; done
codes=$(cat "$work"/client-*.codes | sort | uniq -c | tr -s ' ')
[ "$codes" = " 800 200" ] || fail "replies to the clients: $codes"
[ "$(stored_count)" = $((before + 800)) ] || fail "stored $(($(stored_count) - before)) of 800"
for c in $(seq 16); do
  for i in $(seq 50); do echo "{\"c\":$c,\"i\":$i,\"ip\":\"127.0.0.1\"}"; done
done | sort >"$work/expected"
stored | grep '^{"c":' | sort >"$work/got"
cmp -s "$work/expected" "$work/got" || fail "stored metrics differ from those posted"

if [ "$server" != apache ]; then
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
  done <<CASES
preflight-allowed|http://allowed.test:$port|http://allowed.test:$port
preflight-other|http://other.test:$port|
preflight-lookalike|http://allowed.test.example:$port|
CASES
fi

if [ "$server" = apache ]; then
  echo "== apache: chunked bodies and Expect: 100-continue are stored whole"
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

  echo "== apache: a chunked batch is stored whole, a chunked body at the limit is stored"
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

  echo "== apache: a chunked body over the limit is refused by its length, the reply goes through"
  before=$(stored_count)
  for i in 1 2 3; do
    post "$out/chunked-over-$i" --max-time 60 -H "Authorization: Bearer $good" \
      -H 'Transfer-Encoding: chunked' --data-binary "@$work/over-limit"
    expect_status "$out/chunked-over-$i" 200
    expect_body "$out/chunked-over-$i" "$(error_body \
      'qevcgi: declared body length 4194305 is out of range (0 to 4194304)')"
  done
  [ "$(stored_count)" = "$before" ] || fail "a chunked body over the limit was stored"
  # A refused chunked body is read to its end as well: the caller is refused, not reset.
  post "$out/chunked-refused" -H "Authorization: Bearer $low" -H 'Transfer-Encoding: chunked' \
    --data-binary "@$work/over-limit"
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

if [ "$server" = fast-isolated ]; then
  echo "== fast, QEVDRK_MAX_REQUESTS=1: every request has a process of its own"
  for i in $(seq 8); do
    post "$out/own-$i" -H "Authorization: Bearer $good" --data "{\"own\":$i}"
    expect_status "$out/own-$i" 200
    expect_body "$out/own-$i" "$success_body"
  done
  distinct=$(grep -h 'Raw payload {"own":' "$root"/var/log/metric_cgi.log* | cut -d' ' -f4 |
    sort -u | wc -l)
  [ "$distinct" = 8 ] || fail "8 requests were served by $distinct processes"
elif [ "$server" = fast ]; then
  echo "== fast: a plug-in that cannot be loaded stops the runner from starting"
  stop_servers
  as_user=$([ "$(id -u)" -eq 0 ] && echo nobody)
  # name | plug-in | line
  while IFS='|' read -r name plugin_path line; do
    status=0
    QEVDRK_SOCKET=$state/$name.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$plugin_path \
      QEVDRK_USER=$as_user timeout 20 "$work/bin/qevdrk-fcgi" 2>"$out/$name.err" || status=$?
    [ "$status" = 1 ] || fail "$name: the fast runner exited with $status, wanted 1"
    grep -q "^qevdrk-fcgi: $line" "$out/$name.err" || fail "$name: $(cat "$out/$name.err")"
  done <<CASES
missing|$work/bin/missing.so|cannot load plug-in '$work/bin/missing.so'
not-a-plug-in|$work/bin/qevdrk-token|cannot load plug-in '$work/bin/qevdrk-token'
CASES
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
    grep -q "^qevdrk-fcgi: worker [0-9]* $line" "$state/error.log" ||
      fail "$name: no line '$line' in the error log"
    fake "$name-after" plain --data abc
    expect_status "$out/$name-after" 200
    grep -q '^body=3 pid=' "$out/$name-after.body" || fail "$name: the next request failed"
  done <<CASES
crash|segv|died of SIGSEGV (signal 11) during a request; the client gets a 500
silent|silent|gave no reply (qevmain returned 0)
overrun|sleep|killed after 2 s during a request; the client gets a 500
CASES

  echo "== fast: every request gets its body whole"
  head -c 1048576 /dev/zero >"$work/mib"
  for i in $(seq 8); do
    fake "whole-$i" plain --data-binary "@$work/mib"
    expect_status "$out/whole-$i" 200
    grep -q '^body=1048576 pid=' "$out/whole-$i.body" || fail "whole-$i: $(cat "$out/whole-$i.body")"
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
  for pid in "${waiting[@]}"; do wait "$pid" || fail "a client's curl failed"; done
  for i in $(seq 6); do
    expect_status "$out/bound-$i" 200
    grep -Eq '^running=[12]$' "$out/bound-$i.body" || fail "bound-$i: $(cat "$out/bound-$i.body")"
  done
  grep -q '^running=2$' "$out"/bound-*.body || fail "no two requests ran side by side"

  # One worker from here on, so that each request is served by the worker (or the replacement
  # of the worker) that served the one before.
  stop_servers
  FAST_WORKERS=1 FAST_MAX_MEMORY=48 FAST_ASAN_OPTIONS=$asan_options \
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
  # name | mode | reason in the error log
  while IFS='|' read -r name mode reason; do
    fake "$name" "$mode" --data x
    expect_status "$out/$name" 200
    grep -q "^qevdrk-fcgi: worker [0-9]* retires after request [0-9]*: $reason$" \
      "$state/error.log" || fail "$name: no line '$reason' in the error log"
    view "$name-next" --data x
    [ "$(field "$name-next" cwd)" = "$root" ] || fail "$name: cwd $(field "$name-next" cwd)"
    ! grep -q leaked "$out/$name-next.body" || fail "$name: the leaked descriptor reached the next request"
    [ "$(sed -n 's/.*pid=//p' "$out/$name.body")" = "" ] || true
  done <<CASES
leak|leak|a request left a descriptor open
chdir|chdir|a request changed the working directory
grow|grow|it grew past QEVDRK_MAX_MEMORY
CASES

  echo "== fast: a request cut short leaves nothing behind for the next one"
  "$cut_short" "$sockets/fcgi.sock" REQUEST_METHOD=POST CONTENT_LENGTH=100 \
    HTTP_X_FAKE_MODE=sleep HTTP_X_FAKE_SECONDS=9 -- 10 100 || fail "the cut-short client failed"
  for _ in $(seq 100); do
    grep -q 'cannot read the request body' "$state/error.log" && break
    sleep 0.05
  done
  grep -q '^qevdrk-fcgi: cannot read the request body$' "$state/error.log" ||
    fail "no line 'cannot read the request body' in the error log"
  fake after-cut plain --data abc
  expect_status "$out/after-cut" 200
  grep -q '^body=3 pid=' "$out/after-cut.body" || fail "after-cut: $(cat "$out/after-cut.body")"

  echo "== fast: a second runner on a socket that answers refuses to start"
  status=0
  QEVDRK_SOCKET=$sockets/fcgi.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$work/bin/fast_plugin.so \
    QEVDRK_USER=$as_user timeout 20 "$work/bin/qevdrk-fcgi" 2>"$out/second.err" || status=$?
  [ "$status" = 1 ] || fail "the second runner exited with $status"
  grep -q "^qevdrk-fcgi: another server already answers on '$sockets/fcgi.sock'" "$out/second.err" ||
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
  wait "$client" || fail "the client of the request in flight failed"
  expect_status "$out/inflight" 200
  grep -q '^running=1$' "$out/inflight.body" || fail "inflight: $(cat "$out/inflight.body")"
  status=0
  wait "$fast_pid" || status=$?
  [ "$status" = 0 ] || fail "the fast runner exited with $status on SIGTERM"
  [ ! -e "$sockets/fcgi.sock" ] || fail "the fast runner left its socket"
  grep -q '^qevdrk-fcgi: stopped$' "$state/error.log" || fail "no line 'stopped' in the error log"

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
  grep -q "^qevdrk-fcgi: worker [0-9]* died of SIGKILL (signal 9) between requests" \
    "$state/error.log" || fail "no idle worker was killed"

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
  grep -q '^qevdrk-fcgi: SIGHUP: replacing the workers' "$state/error.log" || fail "no reload line"
  for pid in $old_workers; do
    ! kill -0 "$pid" 2>/dev/null || fail "worker $pid of the plug-in before SIGHUP still runs"
  done
  post "$out/after-reload" -H "Authorization: Bearer $good" --data '{"after":"reload"}'
  expect_body "$out/after-reload" "$success_body"

  echo "== fast: SIGHUP with a plug-in that is refused or cannot be loaded keeps the workers"
  # name | how the plug-in is spoilt | line in the error log
  while IFS='|' read -r name spoil line; do
    cp "$plugin" "$work/bin/metric_cgi.so"
    chmod 644 "$work/bin/metric_cgi.so"
    eval "$spoil"
    kill -HUP "$fast_pid"
    for _ in $(seq 200); do
      grep -q "$line" "$state/error.log" && break
      sleep 0.05
    done
    grep -q "^qevdrk-fcgi: .*$line" "$state/error.log" || fail "$name: no line '$line'"
    for i in $(seq 8); do
      post "$out/$name-$i" -H "Authorization: Bearer $good" --data "{\"$name\":$i}"
      expect_body "$out/$name-$i" "$success_body"
    done
  done <<CASES
writable by others|chmod 666 "$work/bin/metric_cgi.so"|is writable by group or others (owner uid $(id -u), mode 0666); the workers already running stay
no plug-in|cp "$work/bin/qevdrk-fcgi" "$work/bin/metric_cgi.so"|the reloaded plug-in cannot be loaded; the workers already running stay
CASES
  cp "$plugin" "$work/bin/metric_cgi.so"
else
  echo "== a plug-in that cannot be loaded gives 500 and a line in the error log"
  stop_servers
  start_server "$work/bin/missing.so"
  post "$out/missing" -H "Authorization: Bearer $good" --data '{}'
  expect_status "$out/missing" 500
  grep -q "qevdrk-cgi: cannot load plug-in '$work/bin/missing.so'" "$state/error.log" ||
    fail "the error log lacks the runner's line"
fi

stop_servers
if grep -E 'Sanitizer|runtime error' "$state/error.log" "$root/var/log"/* >&2; then
  fail "sanitizer reports"
fi
failed=0
echo "PASS: $server"
