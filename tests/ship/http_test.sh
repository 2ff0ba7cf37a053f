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
400\n400\n400|0||metric_100|rejected var/qevdrk_metric/metric_100: status 400, answer 'answer 400 from the fake store\\n'; line 3 kept in var/qevdrk_rejected/metric_100$
413\n413\n413|0||metric_100|rejected var/qevdrk_metric/metric_100: status 413, answer 'answer 413 from the fake store\\n'; line 2 kept in
422\n422\n422|0||metric_100|rejected var/qevdrk_metric/metric_100: status 422, answer
long\nlong\nlong|0||metric_100|rejected var/qevdrk_metric/metric_100: status 400, answer 'refused: x{291}\.\.\.'; line 2 kept in
400\n200\n400|0||metric_100|rejected var/qevdrk_metric/metric_100: status 400, answer 'answer 400 from the fake store\\n'; line 3 kept in
410|0||metric_100|rejected var/qevdrk_metric/metric_100: status 410, answer 'answer 410 from the fake store\\n'; lines 2 to 3 kept in var/qevdrk_rejected/metric_100$
500 code=27\n500 code=27\n500 code=27|0||metric_100|rejected var/qevdrk_metric/metric_100: status 500, answer 'Code: 27, e.displayText\(\) = DB::Exception: fake
200\n200 code-header=72|0|||shipped var/qevdrk_metric/metric_0200 lines=1 
400 code-header=38\n200\n400 code-header=38|0||metric_100|var/qevdrk_metric/metric_100 lines=2 bytes=50: status 400, answer 'Code: 38\. DB::Exception: fake: \(at row 1\)\\n': the store names row 1, line 2; sending the other 1 lines again$
400 code=62|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 400, answer 'Code: 62,
413 code=229|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 413, answer 'Code: 229,
404 code=60|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 404, answer 'Code: 60,
500 code=252 says=Too_many_partitions_for_single_INSERT_block_(more_than_1)._The_limit_is_controlled_by_max_partitions_per_insert_block\n200\n200|0|||var/qevdrk_metric/metric_100 lines=2 bytes=50: status 500, answer 'Code: 252, e.displayText\(\) = DB::Exception: Too many partitions for single INSERT block .*sending them in two halves$
500 code=252 says=Too_many_partitions_for_single_INSERT_block_(more_than_1)._The_limit_is_controlled_by_max_partitions_per_insert_block\n500 code=252 says=Too_many_partitions_for_single_INSERT_block_(more_than_1)._The_limit_is_controlled_by_max_partitions_per_insert_block\n500 code=252 says=Too_many_partitions_for_single_INSERT_block_(more_than_1)._The_limit_is_controlled_by_max_partitions_per_insert_block|0||metric_100|rejected var/qevdrk_metric/metric_100: status 500, answer 'Code: 252, e.displayText\(\) = DB::Exception: Too many partitions .*; line 3 kept in
500 code=252 says=Too_many_parts_(300)._Merges_are_processing_significantly_slower_than_inserts|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 500, answer 'Code: 252, e.displayText\(\) = DB::Exception: Too many parts \(300\)
500 code=279|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 500, answer 'Code: 279, [^']*'$
500 code=49|1|metric_0200 metric_100 ||failed var/qevdrk_metric/metric_100 .*status 500, answer 'Code: 49, .* \(an error the shipper does not know: 1 of 3 tries before the part is split\)$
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

# ---- parts, splitting and the shipper's state ----

# rotated NAME LINE...: the rotated file NAME of $spool with the header and these lines.
rotated() {
  local name=$1
  shift
  { echo "$header"; printf '%s\n' "$@"; } >"$spool/$name"
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/var"
}
# metrics N [BAD]: N metric lines of 26 bytes each with their newline ({"ip":"192.0.2.1","n":NN}),
# the BADth (from 1) with "bad" in it instead.
metrics() {
  local n
  for n in $(seq "$1"); do
    if [ "$n" = "${2:-0}" ]; then printf '{"bad":1,"ip":"1","n":%02d}\n' "$n"; else printf '{"ip":"192.0.2.1","n":%02d}\n' "$n"; fi
  done
}
# requests: one line per request the store got: the label of its X-Qevdrk-Batch identity and
# whether the identity holds this host, the file and the SHA-256 of the body.
requests() {
  local n=1 identity file
  while [ -e "$store/req-$n.body" ]; do
    identity=$(sed -n 's/^X-Qevdrk-Batch: //Ip' "$store/req-$n.head" | tr -d '\r')
    file=$(cut -d: -f2 <<<"$identity")
    [ "$identity" = "$(uname -n):$file:$(cut -d: -f3 <<<"$identity"):$(sha256sum <"$store/req-$n.body" | cut -d' ' -f1)" ] ||
      fail "request $n: identity '$identity' is not host:file:part:sha256 of its body"
    echo "$file $(cut -d: -f3 <<<"$identity") $(wc -l <"$store/req-$n.body")"
    n=$((n + 1))
  done
}
# state EXPRESSION: the Python expression on the shipper's state s (var/qevdrk_ship/state.json).
state() {
  python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' \
    "$root/var/qevdrk_ship/state.json" "$1"
}

echo "== a bad line among good ones: found by halving, set aside alone with the store's answer"
for run in 1 2; do
  new_panel
  rm "$spool"/metric_*
  mapfile -t lines < <(metrics 7 5)
  rotated metric_300 "${lines[@]}"
  cp "$spool/metric_300" "$work/metric_300.copy"
  new_store ""
  echo 'refuse 400 "bad"' >"$store/rules"
  ship "$root" "$url" || fail "ship exited with $? after a bad line"
  no_rotated_left "$root" || fail "the file was left: $(left)"
  requests >"$work/requests.$run"
  # Deterministic halving: 7 lines, refused; 3 stored, 4 refused; 2 refused, 1 stored, 1 refused
  # alone; the last 2 stored.
  [ "$(cut -d' ' -f2,3 "$work/requests.$run" | tr '\n' ' ')" = "1 7 1.1 3 1.2 4 1.2.1 2 1.2.1.1 1 1.2.1.2 1 1.2.2 2 " ] ||
    fail "run $run: parts $(tr '\n' ' ' <"$work/requests.$run")"
  # Every good line stored once, in file order; the bad one set aside with its reason.
  for n in $(seq 7); do
    grep -q '"bad"' "$store/req-$n.body" || cat "$store/req-$n.body"
  done >"$work/stored"
  [ "$(cat "$work/stored")" = "$(grep -v '"bad"' <<<"$(printf '%s\n' "${lines[@]}")")" ] ||
    fail "stored: $(cat "$work/stored")"
  rejected=$root/var/qevdrk_rejected
  [ "$(cat "$rejected/metric_300")" = "$header"$'\n'"${lines[4]}" ] ||
    fail "rejected: $(cat "$rejected/metric_300")"
  grep -qx "var/qevdrk_metric/metric_300:6: status 400, answer 'answer 400 from the fake store\\\\n'" \
    "$rejected/metric_300.why" || fail "why: $(cat "$rejected/metric_300.why")"
  [ "$(stat -c %a "$rejected")" = 750 ] || fail "var/qevdrk_rejected is $(stat -c %a "$rejected")"
  grep -q 'metric_300: 6 lines delivered, 1 set aside in var/qevdrk_rejected/metric_300' \
    "$root.ship.log" || fail "no summary line"
  [ "$(state '[s["shipped"]["files"], s["shipped"]["lines"], s["rejected_lines"], s["progress"], s["stuck"]]')" = "[1, 6, 1, None, None]" ] ||
    fail "state: $(cat "$root/var/qevdrk_ship/state.json")"
done
cmp -s "$work/requests.1" "$work/requests.2" || fail "the same file was not sent in the same parts"
echo "== check reports the rejected file as a problem"
status=0
"${run_as[@]}" "$spool_tool" check "$root" >"$work/check.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "check exited with $status beside a rejected file"
grep -q '^var/qevdrk_rejected/metric_300: 1 line the store refused (its answers in var/qevdrk_rejected/metric_300.why)' \
  "$work/check.out" || fail "check: $(cat "$work/check.out")"
grep -q '^0 files, 0 metric lines, 1 problems$' "$work/check.out" || fail "check: $(cat "$work/check.out")"

echo "== a rejected file moved back is shipped, and a second rejection never replaces the first"
mv "$root/var/qevdrk_rejected/metric_300" "$spool/metric_301"
new_store ""
echo 'refuse 400 "bad"' >"$store/rules"
ship "$root" "$url" || fail "ship exited with $?"
[ -f "$root/var/qevdrk_rejected/metric_301" ] && [ -f "$root/var/qevdrk_rejected/metric_300.why" ] ||
  fail "rejected: $(ls "$root/var/qevdrk_rejected")"

echo "== a proxy only when --proxy names one: the environment's proxy variables are ignored"
printf 'X-ClickHouse-Key: secret-value-3\n' >"$work/proxy.headers"
chmod 600 "$work/proxy.headers"
[ "$(id -u)" -ne 0 ] || chown nobody: "$work/proxy.headers"
# --proxy (yes/no) | requests through the proxy
while IFS='|' read -r given want_proxied; do
  new_panel
  new_store ""
  proxy_dir=$work/proxy$n_case
  mkdir -p "$proxy_dir"
  [ "$(id -u)" -ne 0 ] || chown nobody: "$proxy_dir"
  "${run_as[@]}" /usr/bin/python3 "$src/tests/ship/kill_proxy.py" "$proxy_dir" "$(cat "$store/port")" \
    2>>"$proxy_dir/server.log" &
  pids+=("$!")
  wait_for 30 test -s "$proxy_dir/port" || fail "the proxy did not start"
  proxy=http://127.0.0.1:$(cat "$proxy_dir/port")
  args=(--header-file "$work/proxy.headers")
  [ "$given" = no ] || args+=(--proxy "$proxy")
  http_proxy=$proxy HTTP_PROXY=$proxy https_proxy=$proxy all_proxy=$proxy ALL_PROXY=$proxy \
    no_proxy='*' ship "$root" "${args[@]}" "$url" || fail "--proxy $given: ship exited with $?"
  no_rotated_left "$root" || fail "--proxy $given: files left: $(left)"
  proxied=$(find "$proxy_dir" -name 'proxied-*.head' | wc -l)
  [ "$proxied" = "$want_proxied" ] || fail "--proxy $given: $proxied requests through the proxy"
  grep -q '^X-ClickHouse-Key: secret-value-3' "$store/req-1.head" || fail "--proxy $given: no key"
  if [ "$want_proxied" != 0 ]; then
    grep -q "^POST $url HTTP/1.1" "$proxy_dir/proxied-1.head" ||
      fail "the proxy saw $(head -1 "$proxy_dir/proxied-1.head")"
  fi
done <<'CASES'
no|0
yes|2
CASES

echo "== a batch wider than the table's partitions take: halved until the halves pass"
new_panel
rm "$spool"/metric_*
mapfile -t lines < <(metrics 7)
rotated metric_310 "${lines[@]}"
new_store ""
echo 'wide 2 500 code-header=252 says=Too_many_partitions_for_single_INSERT_block_(more_than_2)' >"$store/rules"
ship "$root" "$url" || fail "ship exited with $? for a wide batch"
no_rotated_left "$root" || fail "the file was left: $(left)"
[ ! -e "$root/var/qevdrk_rejected" ] || fail "a line was set aside"
# 7 lines, too wide; 3, too wide; 1 and 2 stored; 4, too wide; 2 and 2 stored.
[ "$(requests | cut -d' ' -f2,3 | tr '\n' ' ')" = "1 7 1.1 3 1.1.1 1 1.1.2 2 1.2 4 1.2.1 2 1.2.2 2 " ] ||
  fail "parts: $(requests | tr '\n' ' ')"
for n in 3 4 6 7; do cat "$store/req-$n.body"; done >"$work/stored"
[ "$(cat "$work/stored")" = "$(printf '%s\n' "${lines[@]}")" ] || fail "stored: $(cat "$work/stored")"

echo "== an error the shipper does not know: a file's parts get three tries, across runs, then are split"
new_panel
new_store ""
# Every line of metric_100 gets it, metric_0200's line not.
echo 'refuse 500 "a": code=4242' >"$store/rules"
for run in 1 2; do
  status=0
  ship "$root" "$url" || status=$?
  [ "$status" = 1 ] && [ "$(left)" = "metric_0200 metric_100 " ] || fail "run $run: $status, $(left)"
  [ "$(state 's["progress"]["unknown_errors"]')" = "$run" ] || fail "state: $(cat "$root/var/qevdrk_ship/state.json")"
done
ship "$root" "$url" || fail "the third run exited with $?"
no_rotated_left "$root" || fail "files left: $(left)"
[ "$(requests | cut -d' ' -f1-3 | tr '\n' ' ')" = "metric_100 1 2 metric_100 1 2 metric_100 1 2 metric_100 1.1 1 metric_100 1.2 1 metric_0200 1 1 " ] ||
  fail "requests: $(requests | tr '\n' ' ')"
[ "$(cat "$root/var/qevdrk_rejected/metric_100")" = "$header"$'\n'"$line1"$'\n'"$line2" ] ||
  fail "rejected: $(cat "$root/var/qevdrk_rejected/metric_100")"
grep -q "metric_100 lines=2 bytes=50: status 500, answer 'Code: 4242, .*an error the shipper does not know, 3 times for this file; taken as a refusal of some of these lines, sending them in two halves$" \
  "$root.ship.log" || fail "no line on the split"
[ "$(cat "$store/req-6.body")" = "$line3" ] || fail "metric_0200: $(cat "$store/req-6.body")"

echo "== parts of at most --max-post-bytes, cut at line ends, with their identities and tokens"
new_panel
rm "$spool"/metric_*
mapfile -t lines < <(metrics 10)
rotated metric_400 "${lines[@]}"
new_store ""
ship "$root" --max-post-bytes 60 --dedup-token "$url" || fail "ship exited with $?"
[ "$(requests | tr '\n' ' ')" = "metric_400 1 2 metric_400 2 2 metric_400 3 2 metric_400 4 2 metric_400 5 2 " ] ||
  fail "parts: $(requests | tr '\n' ' ')"
for n in 1 2 3 4 5; do
  [ "$(wc -c <"$store/req-$n.body")" -le 60 ] || fail "part $n is larger than 60 bytes"
  identity=$(sed -n 's/^X-Qevdrk-Batch: //Ip' "$store/req-$n.head" | tr -d '\r')
  token=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)["insert_deduplication_token"][0])' "$(head -1 "$store/req-$n.head")")
  [ "$token" = "$identity" ] || fail "part $n: token '$token', identity '$identity'"
done
[ "$(cat "$store"/req-{1,2,3,4,5}.body)" = "$(printf '%s\n' "${lines[@]}")" ] || fail "the parts are not the file"
grep -q 'shipped var/qevdrk_metric/metric_400 part 3 lines=2 bytes=52 ' "$root.ship.log" ||
  fail "no line for part 3"

echo "== a 413 splits down to what the store takes; a line longer than that is set aside"
new_panel
rm "$spool"/metric_*
long_line='{"ip":"192.0.2.1","pad":"'$(head -c 80 /dev/zero | tr '\0' p)'"}'
rotated metric_410 "${lines[@]:0:4}" "$long_line" "${lines[@]:4}"
new_store ""
echo 'limit 60' >"$store/rules"
ship "$root" "$url" || fail "ship exited with $?"
for n in $(seq 20); do
  [ -e "$store/req-$n.body" ] || break
  [ "$(wc -c <"$store/req-$n.body")" -le 60 ] && cat "$store/req-$n.body"
done >"$work/stored"
[ "$(cat "$work/stored")" = "$(printf '%s\n' "${lines[@]}")" ] || fail "stored: $(cat "$work/stored")"
grep -qx "var/qevdrk_metric/metric_410:6: status 413, answer 'answer 413 from the fake store\\\\n'" \
  "$root/var/qevdrk_rejected/metric_410.why" || fail "why: $(cat "$root/var/qevdrk_rejected/metric_410.why")"

echo "== parts delivered before a SIGKILL are not sent again; the part in flight is, byte for byte"
new_panel
rm "$spool"/metric_*
mapfile -t lines < <(metrics 6)
rotated metric_500 "${lines[@]}"
new_store $'200\nslow 30\n'
"${run_as[@]}" "$spool_tool" ship --max-post-bytes 60 "$url" "$root" 2>>"$root.ship.log" &
killed=$!
wait_for 30 test -e "$store/arrived-2" || fail "part 2 did not arrive"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
[ "$(state 's["progress"]["settled"]')" = "[[0, 2]]" ] || fail "state: $(cat "$root/var/qevdrk_ship/state.json")"
ship "$root" --max-post-bytes 60 "$url" || fail "the restarted shipper exited with $?"
no_rotated_left "$root" || fail "the file was left"
[ "$(requests | tr '\n' ' ')" = "metric_500 1 2 metric_500 2 2 metric_500 2 2 metric_500 3 2 " ] ||
  fail "requests: $(requests | tr '\n' ' ')"
cmp -s "$store/req-2.body" "$store/req-3.body" || fail "part 2 was not sent again as it was"
[ "$(grep -i '^X-Qevdrk-Batch' "$store/req-2.head")" = "$(grep -i '^X-Qevdrk-Batch' "$store/req-3.head")" ] ||
  fail "part 2 was sent again with another identity"

echo "== a file that cannot be shipped is stuck in the state; check reports it after --stuck-after"
new_panel
new_store $'500\n'
status=0
ship "$root" "$url" || status=$?
[ "$status" = 1 ] || fail "ship exited with $status"
[ "$(state '[s["stuck"]["file"], s["stuck"]["attempts"], s["failures"]]')" = "['var/qevdrk_metric/metric_100', 1, 1]" ] ||
  fail "state: $(cat "$root/var/qevdrk_ship/state.json")"
"${run_as[@]}" "$spool_tool" check "$root" >"$work/check.out" 2>&1 || fail "check with a fresh failure: $(cat "$work/check.out")"
status=0
"${run_as[@]}" "$spool_tool" check --stuck-after 0 "$root" >"$work/check.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "check --stuck-after 0 exited with $status"
grep -q "^var/qevdrk_metric/metric_100: not shipped for [0-9]* s (1 tries since .*); the store's last answer: status 500, answer 'answer 500 from the fake store\\\\n'$" \
  "$work/check.out" || fail "check: $(cat "$work/check.out")"
ship "$root" "$url" || fail "ship exited with $?"
[ "$(state '[s["stuck"], s["shipped"]["files"], s["last_success"] is not None]')" = "[None, 2, True]" ] ||
  fail "state: $(cat "$root/var/qevdrk_ship/state.json")"

echo "== Retry-After: seconds, an HTTP date, and the cap of --max-backoff"
# answer | --max-backoff | retry line pattern | least gap between the tries (s)
while IFS='|' read -r answer cap pattern gap; do
  new_panel
  new_store "$answer"$'\n'
  ship_follow "$root" --interval 0.1 --max-backoff "$cap" "$url"
  wait_for 60 no_rotated_left "$root" || fail "$answer: files left: $(left)"
  stop_ship "$ship_pid"
  grep -qE " retry 1 of var/qevdrk_metric/metric_100 in $pattern s \(the store's Retry-After\)$" "$root.ship.log" ||
    fail "$answer: no retry line like '$pattern'"
  awk -v gap="$gap" '{ t[NR] = $1 } END { exit !(t[2] - t[1] >= gap) }' "$store/req-1.time" "$store/req-2.time" ||
    fail "$answer: tried again after $(cat "$store/req-1.time" "$store/req-2.time" | tr '\n' ' ')"
done <<'CASES'
429 retry-after=2|10|2\.0|1.9
503 retry-after-date=3|10|[123]\.0|1.0
429 retry-after=3600|0.5|0\.5|0.4
CASES

echo "== Retry-After: 0 again and again: the tries are a second apart at least"
new_panel
new_store ""
echo 'refuse 503 ip retry-after=0' >"$store/rules"
ship_follow "$root" --interval 0.1 "$url"
wait_for 30 test -e "$store/arrived-4" || fail "the fourth try did not come"
stop_ship "$ship_pid"
grep -qE " retry 1 of var/qevdrk_metric/metric_100 in 1\.0 s \(the store's Retry-After\)$" "$root.ship.log" ||
  fail "no retry line with the floor of 1 s"
n=1
while [ -e "$store/req-$((n + 1)).time" ]; do
  awk '{ t[NR] = $1 } END { exit !(t[2] - t[1] >= 0.9) }' "$store/req-$n.time" "$store/req-$((n + 1)).time" ||
    fail "try $((n + 1)) came $(cat "$store/req-$n.time" "$store/req-$((n + 1)).time" | tr '\n' ' ')"
  n=$((n + 1))
done

echo "== --max-delay: a spool file holding metrics is sealed once its header is that old"
new_panel
rm "$spool"/metric_*
printf '#METRIC_HEADER:%s\n' "$(date -d "@$(($(date +%s) - 3))" '+%Y-%m-%d %H:%M:%S.000 %z')" >"$spool/metric.tmp"
[ "$(id -u)" -ne 0 ] || chown nobody: "$spool/metric.tmp"
new_store ""
# Only the header: nothing to hand over, also past --max-delay.
ship "$root" --max-delay 2 "$url" || fail "ship exited with $?"
[ -f "$spool/metric.tmp" ] && [ ! -e "$store/req-1.body" ] || fail "a spool file without metrics was sealed"
printf '%s\n' "$line1" >>"$spool/metric.tmp"
# A once-run seals as seal does, unless --max-delay is given.
ship "$root" "$url" || fail "ship exited with $?"
[ -f "$spool/metric.tmp" ] || fail "a once-run sealed a spool file that is not due"
ship_follow "$root" --interval 0.2 --max-delay 2 "$url"
wait_for 30 test -e "$store/req-1.body" || fail "--max-delay did not seal the spool file"
stop_ship "$ship_pid"
[ "$(cat "$store/req-1.body")" = "$line1" ] || fail "body: $(cat "$store/req-1.body")"

if [ "$(id -u)" -eq 0 ]; then
  echo "== var/ of root's: the shipper says which directories its user needs, and works with them"
  new_panel
  chown root: "$root/var"
  chmod 755 "$root/var"
  new_store ""
  status=0
  ship "$root" "$url" || status=$?
  [ "$status" = 1 ] || fail "ship exited with $status without its directories"
  grep -q 'cannot make var/qevdrk_ship: Permission denied; .*install -d -o USER -g USER -m 0750 var/qevdrk_ship var/qevdrk_rejected' \
    "$root.ship.log" || fail "no word on the shipper's directories"
  [ "$(left)" = "metric_0200 metric_100 " ] || fail "files moved: $(left)"
  install -d -o nobody -g "$(id -gn nobody)" -m 0750 "$root/var/qevdrk_ship" "$root/var/qevdrk_rejected"
  ship "$root" "$url" || fail "ship exited with $? with its directories"
  no_rotated_left "$root" || fail "files left: $(left)"
fi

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

echo "== follow: SIGTERM within a file of several parts stops after the part in flight"
new_panel
rm "$spool"/metric_*
mapfile -t lines < <(metrics 6)
rotated metric_600 "${lines[@]}"
new_store 'slow 3'
ship_follow "$root" --interval 0.1 --max-post-bytes 60 "$url"
wait_for 30 test -e "$store/arrived-1" || fail "no request arrived"
stop_ship "$ship_pid"
[ ! -e "$store/req-2.body" ] || fail "a part was sent after SIGTERM"
[ -f "$spool/metric_600" ] || fail "the file was removed with parts undelivered"
[ "$(state 's["progress"]["settled"]')" = "[[0, 2]]" ] || fail "state: $(cat "$root/var/qevdrk_ship/state.json")"
ship "$root" --max-post-bytes 60 "$url" || fail "ship exited with $?"
[ "$(requests | tr '\n' ' ')" = "metric_600 1 2 metric_600 2 2 metric_600 3 2 " ] ||
  fail "requests: $(requests | tr '\n' ' ')"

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
wait_for 30 grep -q 'another shipper holds var/qevdrk_ship/ship.lock; waiting' "$root.ship.log" ||
  fail "the waiting shipper does not say it waits"
stop_ship "$first"
reap "$waiting" || fail "the waiting shipper exited with $?"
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
--max-post-bytes 0 http://127.0.0.1/ $root|--max-post-bytes needs a size in bytes
--max-post-bytes 2G http://127.0.0.1/ $root|--max-post-bytes needs a size in bytes
--max-post-bytes 4MB http://127.0.0.1/ $root|--max-post-bytes needs a size in bytes
--max-delay -1 http://127.0.0.1/ $root|--max-delay needs a number of seconds \\(0 or more
--header-file $work/ok.headers http://192.0.2.1:8123/ $root|in clear over http://
--header-file $work/bad.headers http://127.0.0.1/ $root|bad.headers:2: not a header line 'Name: value'
--header-file $work/missing.headers http://127.0.0.1/ $root|missing.headers: cannot open
http://127.0.0.1/ $work/not-a-panel|is no panel root
http://127.0.0.1/ $root $root|one URL and at most one ROOT
CASES
failed=0
echo PASS
