#!/usr/bin/env bash
# End-to-end test of one web server with the runner and the plug-in:
#   e2e.sh lighttpd|nginx SOURCE_DIR RUNNER PLUGIN TOKEN_TOOL
# Starts the server (and for nginx, fcgiwrap) on a free port of 127.0.0.1 with the
# configuration from deploy/, a fresh panel root and a fresh state directory, posts with curl,
# and stops what it started by process id. As root, the CGI runs as "nobody", as `make serve`
# runs it as an unprivileged user.
set -euo pipefail

server=$1 src=$2 runner=$3 plugin=$4 token_tool=$5

work=$(mktemp -d /tmp/qevdrk-e2e.XXXXXX)
chmod 755 "$work"
pids=()
groups=()
cleanup() {
  local pid
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${groups[@]}" "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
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
touch "$state/error.log"
run_as=()
cgi_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  cgi_user=nobody
  run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  chown -R nobody: "$root/etc" "$root/var" "$state"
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
        rm -f "$state/fcgiwrap.sock"
        setsid "${run_as[@]}" fcgiwrap -c 4 -s "unix:$state/fcgiwrap.sock" 2>>"$state/error.log" &
        groups+=("$!")
        sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|$cgi_user $(id -gn "$cgi_user")|g" \
          -e "s|@SOCKET@|$state/fcgiwrap.sock|g; s|@RUNNER@|$work/bin/qevdrk-cgi|g" \
          -e "s|@ROOT@|$root|g; s|@PLUGIN@|$plugin_setting|g" \
          "$src/deploy/nginx.conf" >"$state/nginx.conf"
        nginx -c "$state/nginx.conf" -g 'daemon off;' 2>>"$state/error.log" &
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
    stop_server
  done
  fail "$server did not start"
}

stop_server() {
  local pid
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${groups[@]}" "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  groups=()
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
  stored | grep -qxF "{\"from\":\"$source\",\"ip\":\"$source\"}" ||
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
stored | grep -q '^{"ip":"127.0.0.1","pad":"xxx' || fail "the body at the limit was not stored"
before=$(stored_count)
for i in $(seq 10); do
  post "$out/over-limit-$i" -H "Authorization: Bearer $good" -H 'Content-Type: application/json' \
    --data-binary "@$work/over-limit"
  expect_status "$out/over-limit-$i" 200
  expect_body "$out/over-limit-$i" "$(error_body \
    'qevcgi: declared body length 4194305 is out of range (0 to 4194304)')"
done
[ "$(stored_count)" = "$before" ] || fail "a body over the limit was stored"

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

echo "== a plug-in that cannot be loaded gives 500 and a line in the error log"
stop_server
start_server "$work/bin/missing.so"
post "$out/missing" -H "Authorization: Bearer $good" --data '{}'
expect_status "$out/missing" 500
grep -q "qevdrk-cgi: cannot load plug-in '$work/bin/missing.so'" "$state/error.log" ||
  fail "the error log lacks the runner's line"

stop_server
if grep -E 'Sanitizer|runtime error' "$state/error.log" "$root/var/log"/* >&2; then
  fail "sanitizer reports"
fi
failed=0
echo "PASS: $server"
