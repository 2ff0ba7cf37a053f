#!/usr/bin/env bash
# The shipper against a store of the test's own (fake_store.py) that answers 500, 429, 400,
# slowly or with a long refusal on command: retries and backoff, rejection, timeouts, stopping
# after the file in flight, one shipper per spool, and the arguments it refuses.
#   http_test.sh SOURCE_DIR SPOOL_TOOL RUNNER PLUGIN TOKEN_TOOL
set -euo pipefail
src=$1 spool_tool=$2 runner=$3 plugin=$4 token_tool=$5
source "$src/tests/ship/lib.sh"

header='#METRIC_HEADER:2026-12-22 13:31:10.000 +0000'
line1='{"a":1,"ip":"192.0.2.1"}'
line2='{"a":2,"ip":"192.0.2.2"}'
line3='{"b":"x\ty","ip":"192.0.2.3"}'
n_case=0

# A fresh panel root with two rotated files, metric_100 (two lines) and metric_0200 (one), which
# the numbers order before the names. Sets $root, $spool and $token.
new_panel() {
  n_case=$((n_case + 1))
  root=$work/panel$n_case
  token=$(make_panel "$root")
  spool=$root/var/qevdrk_metric
  mkdir -p "$spool"
  printf '%s\n%s\n%s\n' "$header" "$line1" "$line2" >"$spool/metric_100"
  printf '%s\n%s\n' "$header" "$line3" >"$spool/metric_0200"
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
}

# A fresh fake store answering as $1 says (lines of fake_store.py's answers file); with $2,
# over HTTPS with a certificate for that subjectAltName. Sets $store (its directory), $url
# and, with HTTPS, $cert.
new_store() {
  store=$work/store$n_case
  mkdir -p "$store"
  printf '%s' "$1" >"$store/answers"
  local scheme=http
  if [ -n "${2:-}" ]; then
    scheme=https
    cert=$store/cert.pem
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qevdrk-test \
      -addext "subjectAltName=$2" -keyout "$store/key.pem" -out "$cert" 2>/dev/null
  fi
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$store"
  "${run_as[@]}" /usr/bin/python3 "$src/tests/ship/fake_store.py" "$store" 2>>"$store/server.log" &
  pids+=("$!")
  wait_for 30 test -s "$store/port" || fail "the fake store did not start"
  url="$scheme://127.0.0.1:$(cat "$store/port")/insert?format=ndjson"
}

left() { ls "$spool" | grep '^metric_' | tr '\n' ' ' || true; }

echo "== once: each answer of the store"
# answer | exit status | files left | file in var/qevdrk_rejected/ | log pattern
while IFS='|' read -r answer want_status want_left want_rejected pattern; do
  new_panel
  new_store "$(printf '%b' "$answer")"
  status=0
  ship "$root" --timeout 1 --connect-timeout 1 "$url" || status=$?
  [ "$status" = "$want_status" ] || fail "$answer: exit status $status, wanted $want_status"
  [ "$(left)" = "$want_left" ] || fail "$answer: files left '$(left)', wanted '$want_left'"
  if [ -n "$want_rejected" ]; then
    [ -f "$root/var/qevdrk_rejected/$want_rejected" ] || fail "$answer: nothing rejected"
  else
    [ ! -e "$root/var/qevdrk_rejected" ] || fail "$answer: a file was rejected"
  fi
  grep -qE -e "$pattern" "$root.ship.log" || fail "$answer: no log line like '$pattern'"
done <<'CASES'
500|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 lines=2 bytes=50 ms=[0-9]+: status 500, answer 'answer 500 from the fake store\\n'$
429|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 429
401|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 401
404|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 404
403|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 403
407|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 407
408|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 408
302|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 302
slow 5|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*no reply: .*timed out
400|0||metric_100|rejected var/qevdrk_metric/metric_100: status 400, answer 'answer 400 from the fake store\\n'; moved to var/qevdrk_rejected/metric_100$
413|0||metric_100|rejected var/qevdrk_metric/metric_100: status 413, answer 'answer 413 from the fake store\\n'; moved to
422|0||metric_100|rejected var/qevdrk_metric/metric_100: status 422, answer
long|0||metric_100|rejected var/qevdrk_metric/metric_100: status 400, answer 'refused: x{291}\.\.\.'; moved to
200\n500|1|metric_0200 ||shipped var/qevdrk_metric/metric_100 lines=2 bytes=50 ms=[0-9]+ status=200$
CASES
# What the store got in the last case: the metric lines without the header, as NDJSON.
[ "$(cat "$store/req-1.body")" = "$line1"$'\n'"$line2" ] || fail "body: $(cat "$store/req-1.body")"
grep -qi '^Content-Type: application/x-ndjson' "$store/req-1.head" || fail "no NDJSON type"

echo "== once: no store listening is a failure that leaves every file"
new_panel
status=0
ship "$root" --connect-timeout 1 "http://127.0.0.1:$(free_port)/" || status=$?
[ "$status" = 1 ] && [ "$(left)" = "metric_0200 metric_100 " ] || fail "no store: $status, $(left)"
grep -q 'failed var/qevdrk_metric/metric_100 .*no reply: ' "$root.ship.log" || fail "no reply line"

echo "== HTTPS: the certificate and the host name are verified; --cacert adds a CA"
# subjectAltName | --cacert | exit status | log pattern
while IFS='|' read -r san cacert want_status pattern; do
  new_panel
  new_store "" "$san"
  args=()
  [ "$cacert" = no ] || args=(--cacert "$cert")
  status=0
  ship "$root" "${args[@]}" --connect-timeout 5 "$url" || status=$?
  [ "$status" = "$want_status" ] || fail "$san $cacert: exit status $status, wanted $want_status"
  grep -qE -e "$pattern" "$root.ship.log" || fail "$san $cacert: no log line like '$pattern'"
done <<'CASES'
IP:127.0.0.1|yes|0|shipped var/qevdrk_metric/metric_0200
IP:127.0.0.1|no|1|failed var/qevdrk_metric/metric_100 .*no reply: .*certificate
DNS:other.example.net|yes|1|failed var/qevdrk_metric/metric_100 .*no reply: .*(certificate|match|name)
CASES

echo "== follow: 500, 429 and a timeout are retried with backoff until the store takes the files"
new_panel
new_store $'500\n429\nslow 3\n'
ship_follow "$root" --interval 0.1 --max-backoff 0.3 --timeout 1 "$url"
wait_for 60 no_rotated_left "$root" || fail "files left: $(left)"
stop_ship "$ship_pid"
for n in 1 2 3; do
  grep -q " retry $n of var/qevdrk_metric/metric_100 in 0\.[0-9] s$" "$root.ship.log" ||
    fail "no retry $n"
done
grep -q 'retry 4 ' "$root.ship.log" && fail "retried once too often"
# Oldest first: metric_100 (sent four times), then metric_0200.
[ "$(cat "$store/req-4.body")" = "$line1"$'\n'"$line2" ] || fail "4th request: $(cat "$store/req-4.body")"
[ "$(cat "$store/req-5.body")" = "$line3" ] || fail "5th request: $(cat "$store/req-5.body")"
[ ! -e "$store/req-6.body" ] || fail "a file was sent twice after its 2xx"

echo "== follow: SIGTERM stops after the file in flight; saves go on meanwhile"
new_panel
new_store 'slow 5'
ship_follow "$root" --interval 0.1 "$url"
wait_for 30 test -e "$store/arrived-1" || fail "no request arrived"
# The spool lock is free while the POST is in flight: a request stores its metric now.
reply=$(printf '{"during":"post"}' | env -i PATH=/usr/bin:/bin QEVDRK_ROOT="$root" \
  QEVDRK_PLUGIN="$plugin" REQUEST_METHOD=POST CONTENT_LENGTH=17 REMOTE_ADDR=192.0.2.9 \
  HTTP_AUTHORIZATION="Bearer $token" "${run_as[@]}" "$runner" || true)
grep -q ' shipped ' "$root.ship.log" && fail "the POST ended before the save could show it"
grep -q '"status":"success"' <<<"$reply" || fail "a save during the POST: '$reply'"
stop_ship "$ship_pid"
[ "$(left)" = "metric_0200 " ] || fail "after SIGTERM: files left '$(left)', wanted metric_0200"
grep -q 'SIGTERM: stopping after the file in flight' "$root.ship.log" || fail "no SIGTERM line"
grep -q 'shipped var/qevdrk_metric/metric_100 ' "$root.ship.log" || fail "file in flight lost"
[ ! -e "$store/req-2.body" ] || fail "a file was sent after SIGTERM"

echo "== one shipper per spool: a second one says so and exits, or waits with --wait"
new_panel
# The first shipper's POST takes long enough for the second and third to start meanwhile.
new_store 'slow 6'
ship_follow "$root" --interval 0.1 "$url"
first=$ship_pid
wait_for 30 test -e "$store/arrived-1" || fail "no request arrived"
status=0
ship "$root" "$url" || status=$?
[ "$status" = 1 ] || fail "a second shipper: exit status $status, wanted 1"
grep -q 'another shipper is running on this spool' "$root.ship.log" || fail "no word on it"
"${run_as[@]}" "$spool_tool" ship --wait "$url" "$root" 2>>"$root.ship.log" &
waiting=$!
pids+=("$waiting")
wait_for 30 grep -q 'another shipper holds var/qevdrk_ship.lock; waiting' "$root.ship.log" ||
  fail "the waiting shipper does not say it waits"
stop_ship "$first"
wait "$waiting" || fail "the waiting shipper exited with $?"
no_rotated_left "$root" || fail "files left: $(left)"

echo "== arguments, header files and ROOTs that ship refuses (exit status 2)"
new_panel
printf 'X-Good: yes\nX-Key secret-value-1\n' >"$work/bad.headers"
printf 'X-Key: secret-value-2\n' >"$work/ok.headers"
chmod 600 "$work/bad.headers" "$work/ok.headers"
[ "$(id -u)" -ne 0 ] || chown nobody: "$work/bad.headers" "$work/ok.headers"
mkdir -p "$work/not-a-panel"
# arguments (split at blanks) | message pattern
while IFS='|' read -r args pattern; do
  read -r -a argv <<<"$args"
  status=0
  out=$("${run_as[@]}" "$spool_tool" ship "${argv[@]}" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "$args: exit status $status, wanted 2"
  grep -qE -e "$pattern" <<<"$out" || fail "$args: '$out' does not say '$pattern'"
  grep -q 'secret-value' <<<"$out" && fail "$args: a header value in the message"
  [ "$(left)" = "metric_0200 metric_100 " ] || fail "$args: files moved"
done <<CASES
--follow|ship needs the store's URL
ftp://127.0.0.1/ $root|must start with https:// or http://
http://user:pw@127.0.0.1/ $root|holds credentials
http://127.0.0.1/?user=a&password=b $root|holds credentials
--interval 0 http://127.0.0.1/ $root|--interval needs a number of seconds
--timeout x http://127.0.0.1/ $root|--timeout needs a number
--frobnicate http://127.0.0.1/ $root|unknown option --frobnicate
--header-file $work/ok.headers http://192.0.2.1:8123/ $root|in clear over http://
--header-file $work/bad.headers http://127.0.0.1/ $root|bad.headers:2: not a header line 'Name: value'
--header-file $work/missing.headers http://127.0.0.1/ $root|missing.headers: cannot open
http://127.0.0.1/ $work/not-a-panel|is no panel root
http://127.0.0.1/ $root $root|one URL and at most one ROOT
CASES
failed=0
echo PASS
