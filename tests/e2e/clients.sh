#!/usr/bin/env bash
# End-to-end test with clients that others wrote, which decide by the HTTP status alone:
#   clients.sh SOURCE_DIR CGI_RUNNER FAST_RUNNER PLUGIN TOKEN_TOOL
# syslog-ng's http() destination with batches, collectd's write_http, curl --fail and Python's
# urllib, each against lighttpd with deploy/lighttpd.conf and against the fast mode behind
# nginx with deploy/nginx-fast.conf (tests/support/e2e_lib.sh starts them). A refused metric
# must reach each client as a refusal (dropped, logged, a failed exit, an HTTPError), a stored
# one as delivered. syslog-ng and collectd run in the foreground with their sockets, pid and
# state files in the test's directory, started and stopped by their pids; all traffic goes to
# 127.0.0.1.
set -euo pipefail

src=$1 runner=$2 fast_runner=$3 plugin=$4 token_tool=$5
server=lighttpd
source "$src/tests/support/e2e_lib.sh"
cp "$fast_runner" "$work/bin/"

# Every client here goes through libcurl or urllib, which take a proxy from the environment.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || fail "python3 is not installed"
for program in syslog-ng syslog-ng-ctl collectd curl; do
  command -v "$program" >/dev/null || fail "$program is not installed (scripts/deps.sh test)"
done
[ -e /usr/lib/collectd/write_http.so ] || fail "collectd's write_http is not installed"

good=$(token add 2 client)
low=$(token add 1 reader)
# A token that was once good: a client still configured with it after its revocation.
revoked=$(token add 2 gone)
token revoke gone

# stop_client PID: stops a client started by this script and forgets its pid.
stop_client() {
  local pid kept=()
  kill -TERM "$1" 2>/dev/null || true
  reap "$1" || echo "   client $1 exited with status $?"
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

# stored_of CLIENT CASE: how many stored metrics came from that client's case on this server.
stored_of() {
  stored | grep -F "\"case\":\"$2\",\"client\":\"$1\"," | grep -cF "\"server\":\"$server\"" || true
}

# urllib_post AUTHORIZATION BODY: what urlopen gives for a POST to /metric: the status when it
# returns, "HTTPError CODE" when it raises.
urllib_post() {
  "$python" - "http://127.0.0.1:$port/metric" "$1" "$2" <<'PY'
import sys
import urllib.error
import urllib.request

url, authorization, body = sys.argv[1:]
request = urllib.request.Request(url, data=body.encode(), method="POST")
request.add_header("Content-Type", "application/json")
if authorization:
    request.add_header("Authorization", authorization)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    with opener.open(request, timeout=30) as reply:
        print(reply.status)
except urllib.error.HTTPError as error:
    print("HTTPError", error.code)
PY
}

# One POST by curl --fail and by urllib per case; the stored metrics are checked after each.
one_posts() {
  local name header body status client fields got rc want args
  echo "== $server: curl --fail and Python's urllib"
  # name | Authorization header (none when empty) | body, @ for the metric's fields | status
  while IFS='|' read -r name header body status; do
    for client in curl urllib; do
      fields="\"case\":\"$name\",\"client\":\"$client\",\"server\":\"$server\""
      if [ $client = curl ]; then
        args=(-s --noproxy '*' --fail --http1.1 -o /dev/null -w '%{http_code}' --max-time 30)
        [ -n "$header" ] && args+=(-H "Authorization: $header")
        rc=0
        got=$(curl "${args[@]}" --data-binary "${body//@/$fields}" \
          "http://127.0.0.1:$port/metric") || rc=$?
        want=0
        [ "$status" = 200 ] || want=22
        [ "$rc:$got" = "$want:$status" ] ||
          fail "$server $name: curl --fail exited $rc with HTTP $got, wanted $want with $status"
      else
        got=$(urllib_post "$header" "${body//@/$fields}") || fail "$server $name: python failed"
        want=$status
        [ "$status" = 200 ] || want="HTTPError $status"
        [ "$got" = "$want" ] || fail "$server $name: urlopen gave '$got', wanted '$want'"
      fi
      want=0
      [ "$status" = 200 ] && want=1
      [ "$(stored_of $client "$name")" = $want ] ||
        fail "$server $name: $client's metric stored $(stored_of $client "$name") times, wanted $want"
    done
  done <<CASES
stored|Bearer $good|{@}|200
unknown-token|Bearer $revoked|{@}|401
no-token||{@}|401
level-too-low|Bearer $low|{@}|403
not-json|Bearer $good|@|400
bad-batch-item|Bearer $good|[{@},"text"]|400
CASES
}

# syslog-ng reads three lines per case from a file of its own and posts them as one batch of
# three JSON lines (batch-lines(3); the long batch-timeout() keeps the three together). A
# refusal must count the three as dropped: syslog-ng 3.38 answers a 4xx by keeping the batch
# queued and sending it again after time-reopen(), forever, so response-action() says that the
# plug-in's refusals are final, as an operator's configuration would.
syslog_ng_batches() {
  local dir=$work/syslog-ng-$server name token body lines written dropped pid counter want i
  echo "== $server: syslog-ng's http() destination, batches of JSON lines"
  mkdir -p "$dir"
  # name | token | body template | the source file's lines | written | dropped
  cat >"$dir/cases" <<CASES
stored|$good|\$(format-json case=stored client=syslog-ng server=$server seq=int64(\${MESSAGE}))|1 2 3|3|0
unknown-token|$revoked|\$(format-json case=unknown-token client=syslog-ng server=$server seq=int64(\${MESSAGE}))|1 2 3|0|3
bad-batch-item|$good|{"case":"bad-batch-item","client":"syslog-ng","seq":\${MESSAGE},"server":"$server"}|1 two 3|0|3
CASES
  {
    echo '@version: 3.38'
    while IFS='|' read -r name token body lines written dropped; do
      tr ' ' '\n' <<<"$lines" >"$dir/$name.in"
      cat <<CONF
source s_$name { file("$dir/$name.in" flags(no-parse) follow-freq(0.1)); };
destination d_$name {
  http(url("http://127.0.0.1:$port/metric") method("POST") persist-name("d_$name")
    headers("Authorization: Bearer $token", "Content-Type: application/x-ndjson")
    batch-lines(3) batch-timeout(30000) timeout(30)
    response-action(400 => drop, 401 => drop, 403 => drop, 413 => drop, 415 => drop)
    body('$body'));
};
log { source(s_$name); destination(d_$name); };
CONF
    done <"$dir/cases"
  } >"$dir/syslog-ng.conf"
  syslog-ng -F -e -f "$dir/syslog-ng.conf" --control="$dir/syslog-ng.ctl" \
    --persist-file="$dir/syslog-ng.persist" --pidfile="$dir/syslog-ng.pid" 2>"$dir/syslog-ng.log" &
  pid=$!
  pids+=("$pid")
  # counters: "NAME COUNTER VALUE" for the written, dropped, queued and processed counters of
  # each destination.
  counters() {
    syslog-ng-ctl stats --control="$dir/syslog-ng.ctl" 2>/dev/null |
      awk -F';' '$1 == "dst.http" && $5 ~ /^(written|dropped|queued|processed)$/ {
        sub(/^d_/, "", $2); sub(/#0$/, "", $2); print $2, $5, $6 }' | sort
  }
  # Every batch answered: each destination has written or dropped its three lines (a batch in
  # flight is neither queued nor either of them yet).
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || fail "syslog-ng exited: $(cat "$dir/syslog-ng.log")"
    counters >"$dir/counters" || true # until its control socket is there
    [ "$(awk '$2 == "written" || $2 == "dropped" { done[$1] += $3 }
        END { n = 0; for (d in done) n += done[d] == 3; print n }' "$dir/counters")" = 3 ] && break
    sleep 0.1
  done
  stop_client "$pid"
  echo "   counters: $(tr '\n' ';' <"$dir/counters")"
  while IFS='|' read -r name token body lines written dropped; do
    for counter in written dropped queued; do
      want=0
      [ $counter = written ] && want=$written
      [ $counter = dropped ] && want=$dropped
      grep -qx "$name $counter $want" "$dir/counters" ||
        fail "$server syslog-ng $name: $counter is not $want: $(tr '\n' ';' <"$dir/counters")
$(cat "$dir/syslog-ng.log")"
    done
    [ "$(stored_of syslog-ng "$name")" = "$written" ] ||
      fail "$server syslog-ng $name: stored $(stored_of syslog-ng "$name"), wanted $written"
  done <"$dir/cases"
  for i in 1 2 3; do
    stored | grep -qxF "{\"case\":\"stored\",\"client\":\"syslog-ng\",\"ip\":\"127.0.0.1\",\"seq\":$i,\"server\":\"$server\"}" ||
      fail "$server syslog-ng: line $i not stored as sent: $(stored | grep syslog-ng)"
  done
}

# collectd reads the load average twice a second and posts its values as a JSON array (a batch
# for the plug-in) at least once a second, one instance per token.
collectd_posts() {
  local name token want dir pid i host
  local -A started=()
  echo "== $server: collectd's write_http"
  # name | token | what its log must show (nothing when empty)
  local cases="stored|$good|
unknown-token|$revoked|write_http plugin: HTTP Error code: 401"
  while IFS='|' read -r name token want; do
    dir=$work/collectd-$server-$name
    mkdir -p "$dir"
    cat >"$dir/collectd.conf" <<CONF
Hostname "clients-$server-$name"
FQDNLookup false
BaseDir "$dir"
PIDFile "$dir/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 0.5
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "$dir/collectd.log"
  Timestamp true
</Plugin>
LoadPlugin load
<LoadPlugin write_http>
  FlushInterval 1
</LoadPlugin>
<Plugin write_http>
  <Node "metric">
    URL "http://127.0.0.1:$port/metric"
    Header "Authorization: Bearer $token"
    Format "JSON"
    StoreRates true
    LogHttpError true
    Timeout 30000
  </Node>
</Plugin>
CONF
    touch "$dir/collectd.log"
    collectd -f -C "$dir/collectd.conf" >>"$dir/collectd.log" 2>&1 &
    started[$name]=$!
    pids+=("$!")
  done <<<"$cases"
  # Until the stored instance has two posts' values stored and the other has logged its
  # refusal, at most 20 s.
  for i in $(seq 200); do
    [ "$(stored | grep -cF "\"host\":\"clients-$server-stored\"")" -ge 4 ] &&
      grep -qF 'HTTP Error code:' "$work/collectd-$server-unknown-token/collectd.log" && break
    sleep 0.1
  done
  for name in "${!started[@]}"; do stop_client "${started[$name]}"; done
  while IFS='|' read -r name token want; do
    dir=$work/collectd-$server-$name
    host="\"host\":\"clients-$server-$name\""
    echo "   $name: $(stored | grep -cF "$host") values stored;" \
      "$(grep -F 'write_http plugin:' "$dir/collectd.log" | sed 's/^\[[^]]*\] //' | sort | uniq -c |
        tr -s ' ' | tr '\n' ';')"
    if [ -n "$want" ]; then
      grep -qF "$want" "$dir/collectd.log" ||
        fail "$server collectd $name: no '$want' in its log: $(cat "$dir/collectd.log")"
      [ "$(stored | grep -cF "$host")" = 0 ] || fail "$server collectd $name: values were stored"
    else
      ! grep -F 'HTTP Error code' "$dir/collectd.log" ||
        fail "$server collectd $name: an HTTP error logged"
      [ "$(stored | grep -cF "$host")" -ge 4 ] ||
        fail "$server collectd $name: $(stored | grep -cF "$host") values stored, wanted 4 or more"
      ! stored | grep -F "$host" |
        grep -vE '"ip":"127\.0\.0\.1","plugin":"load","plugin_instance":"",.*"type":"load",' ||
        fail "$server collectd: a value stored otherwise"
    fi
  done <<<"$cases"
}

for server in lighttpd fast; do
  start_server ""
  one_posts
  syslog_ng_batches
  collectd_posts
  stop_servers
done

finish_e2e clients
