#!/usr/bin/env bash
# `make serve` as an operator runs it, as root: scripts/serve.sh from the source tree with the
# binaries of this build (a stand-in build directory and a `cmake` that does nothing, so the
# test never rebuilds the tree it runs from), on a free port of 127.0.0.1, stopped by its
# process group.
#   serve_test.sh SOURCE_DIR RUNNER FAST_RUNNER PLUGIN TOKEN_TOOL SPOOL_TOOL
# Tables: panel roots that are refused (and left as they were), panel roots that are served
# (and what of them is taken over), the paths where the plug-in's user, qevdrk, might put a
# link to make root write elsewhere, and the preflight's answers in both modes; and the tokens
# kept from one start to the next.
set -uo pipefail

src=$1
source "$src/tests/support/servers.sh"
if [ "$(id -u)" != 0 ]; then
  echo "skip: needs root (serve makes the user qevdrk and drops to it)"
  exit 77
fi

work=$(mktemp -d /tmp/qevdrk-serve.XXXXXX)
chmod 0755 "$work"
group_pid=
ports=()
stop() {
  [ -z "$group_pid" ] || kill -TERM -- "-$group_pid" 2>/dev/null
  [ -z "$group_pid" ] || wait "$group_pid" 2>/dev/null
  group_pid=
}
cleanup() {
  stop
  for port in "${ports[@]}"; do rm -rf "/run/qevdrk-serve/$port"; done
  if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
failures=0
trap cleanup EXIT
check() { # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# The build that serve.sh installs from, and a cmake that leaves it alone.
mkdir -p "$work/build/runner" "$work/build/metric" "$work/build/tools" "$work/stub"
cp "$2" "$3" "$work/build/runner/"
cp "$4" "$work/build/metric/"
cp "$5" "$6" "$work/build/tools/"
printf '#!/bin/sh\nexit 0\n' >"$work/stub/cmake"
chmod 0755 "$work/stub/cmake"
serve_env=(env PATH="$work/stub:$PATH" BUILD="$work/build")

# serve ROOT MODE: starts serve.sh in a process group of its own and waits until it serves;
# sets port and token. Fails when it does not come up.
serve() {
  local root=$1 mode=$2
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    ports+=("$port")
    setsid "${serve_env[@]}" ROOT="$root" PORT="$port" MODE="$mode" "$src/scripts/serve.sh" \
      >"$work/serve.out" 2>"$work/serve.err" &
    group_pid=$!
    for _ in $(seq 200); do
      kill -0 "$group_pid" 2>/dev/null || break
      if grep -q '^Serving http' "$work/serve.out" &&
        [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ]; then
        # A first token only when serve made the token file; otherwise the one from before.
        printed=$(grep -A1 '^A token of level 2' "$work/serve.out" | tail -1 | tr -d ' ')
        [ -z "$printed" ] || token=$printed
        return 0
      fi
      sleep 0.1
    done
    stop
    grep -q 'refusing' "$work/serve.err" && break
  done
  echo "serve did not start: $(cat "$work/serve.err")" >&2
  return 1
}
stores() { # stores NAME: a metric posted with the token is stored
  local reply
  reply=$(curl -s --max-time 20 --http1.1 -H "Authorization: Bearer $token" \
    --data "{\"row\":\"$1\"}" "http://127.0.0.1:$port/metric")
  [ "$reply" = '{"status":"success"}' ] &&
    grep -qF "{\"ip\":\"127.0.0.1\",\"row\":\"$1\"}" "$root"/var/qevdrk_metric/metric*
}
# Owner, group and mode of every path below a directory, for a before and after.
snapshot() { find "$1" -printf '%p %u:%g %m %l\n' | sort; }
owner_mode() { stat -c '%U:%G %a' "$1"; }

echo "== panel roots that are refused, in one line, and left as they were"
# Fixtures: each makes the panel root $root that shows one fault.
fx_etc_foreign() { mkdir -p "$root/etc" && chown nobody: "$root/etc"; }
fx_root_foreign() { chown nobody: "$root"; }
fx_parent_open() { root=$base/open/panel && mkdir -p "$root" && chmod 0777 "$base/open"; }
fx_spool_link() {
  mkdir -p "$root/var" "$work/elsewhere" && ln -s "$work/elsewhere" "$root/var/qevdrk_metric"
}
fx_tokens_foreign() { mkdir -p "$root/etc" && touch "$root/etc/qevdrk_tokens" && chown nobody: "$root/etc/qevdrk_tokens"; }
fx_bin_foreign() { mkdir -p "$root/bin" && chown nobody: "$root/bin"; }
# name | fixture | the line says
while IFS='|' read -r name fixture says; do
  base=$work/refused/$name
  root=$base/panel
  mkdir -p "$root"
  "$fixture" || { echo "FAIL $name: fixture"; failures=$((failures + 1)); continue; }
  before=$(snapshot "$base")
  timeout 120 "${serve_env[@]}" ROOT="$root" PORT=1 "$src/scripts/serve.sh" \
    >"$work/refused.out" 2>"$work/refused.err"
  status=$?
  check "$name: exits 1" [ "$status" = 1 ]
  check "$name: one line, '$says'" bash -c '[ "$(wc -l <"$1")" = 1 ] &&
    grep -q "^serve: refusing ROOT .*$2" "$1"' _ "$work/refused.err" "$says"
  check "$name: nothing changed" [ "$(snapshot "$base")" = "$before" ]
done <<CASES
etc-foreign|fx_etc_foreign|/etc belongs to nobody, not to root
root-foreign|fx_root_foreign|root-foreign/panel belongs to nobody
parent-open|fx_parent_open|/open is writable by others than root (mode 777)
spool-link|fx_spool_link|/var/qevdrk_metric is a symbolic link
tokens-foreign|fx_tokens_foreign|/etc/qevdrk_tokens belongs to nobody, not to qevdrk/root
bin-foreign|fx_bin_foreign|/bin belongs to nobody, not to qevdrk/root
CASES
rm -rf "$work/elsewhere"

echo "== a panel root that was there: only the panel's own paths are taken over"
root=$work/existing
mkdir -p "$root/etc/ssl" "$root/var/other" "$root/bin"
echo secret >"$root/etc/ssl/server.key"
chmod 0600 "$root/etc/ssl/server.key"
chmod 0700 "$root/var/other"
touch "$root/var/other/data"
id qevdrk >/dev/null 2>&1 && chown qevdrk: "$root/bin" # as an older layout left it
if serve "$root" cgi; then
  check "existing: a metric is stored" stores existing
  stop
  # path | owner:group mode
  while IFS='|' read -r path want; do
    check "existing: $path is $want" [ "$(owner_mode "$root/$path")" = "$want" ]
  done <<CASES
.|root:root 755
etc|root:root 755
etc/ssl|root:root 755
etc/ssl/server.key|root:root 600
var|root:root 755
var/other|root:root 700
var/other/data|root:root 644
bin|root:root 755
bin/qevdrk-cgi|root:root 755
bin/metric_cgi.so|root:root 644
var/qevdrk_metric|qevdrk:qevdrk 750
var/log|qevdrk:qevdrk 750
var/qevdrk_ship|qevdrk:qevdrk 750
var/qevdrk_rejected|qevdrk:qevdrk 750
var/qevdrk_fcgi|qevdrk:qevdrk 750
etc/qevdrk_tokens|qevdrk:qevdrk 600
bin/qevdrk-spool|root:root 755
CASES
  # The shipper as the plug-in's user, as serve prints it: its lock, state and rejected lines
  # go where qevdrk may write, though var/ is root's.
  store=$work/store
  mkdir -p "$store"
  python3 "$src/tests/ship/fake_store.py" "$store" 2>"$store/server.log" &
  store_pid=$!
  for _ in $(seq 100); do [ -s "$store/port" ] && break; sleep 0.1; done
  check "existing: the shipper, run as qevdrk, takes the spool" \
    setpriv --reuid=qevdrk --regid=qevdrk --clear-groups "$root/bin/qevdrk-spool" ship --drain \
    "http://127.0.0.1:$(cat "$store/port")/" "$root"
  check "existing: the store got the metric" grep -q '"row":"existing"' "$store/req-1.body"
  check "existing: the shipper's state is qevdrk's" \
    [ "$(owner_mode "$root/var/qevdrk_ship/state.json")" = "qevdrk:qevdrk 640" ]
  kill "$store_pid"
  wait "$store_pid" 2>/dev/null
  check "existing: qevdrk cannot read the key" \
    bash -c '! setpriv --reuid=qevdrk --regid=qevdrk --clear-groups cat "$1" 2>/dev/null' _ \
    "$root/etc/ssl/server.key"
else
  check "existing: serve starts" false
fi

echo "== the fast mode: qevdrk cannot put a link where root writes"
root=$work/fast
mkdir -p "$root"
victim=$work/victim
echo precious >"$victim"
chmod 0600 "$victim"
as_qevdrk=(setpriv --reuid=qevdrk --regid=qevdrk --clear-groups)
if serve "$root" fast; then
  check "fast: a metric is stored" stores fast-1
  state=/run/qevdrk-serve/$port
  # Root's, with nginx's workers' group (www-data), which alone reaches the socket: not the
  # plug-in's group, whose members read the spool.
  check "fast: the state directory is root's with nginx's group, 0750" \
    [ "$(owner_mode "$state")" = "root:www-data 750" ]
  check "fast: the socket is qevdrk's and nginx's group's, 0660" \
    [ "$(owner_mode "$state/qevdrk-fcgi.sock")" = "qevdrk:www-data 660" ]
  reader_probe() {
    setpriv --reuid=nobody --regid=qevdrk --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(0)
sys.exit(1)' "$state/qevdrk-fcgi.sock"
  }
  check "fast: a member of the spool's group cannot reach the socket" reader_probe
  # A path root writes, or below which it writes, and the attempt of qevdrk to put a link to
  # the victim there: moving the path aside, then linking.
  for path in "$state/nginx.conf" "$state/nginx.pid" "$state/error.log" "$state/client_body" \
    "$state/qevdrk-fcgi.sock" "$state" "$root/bin/metric_cgi.so" "$root/bin/qevdrk-cgi" \
    "$root/bin/qevdrk-fcgi" "$root/bin" "$root/etc/qevdrk_tokens" "$root/etc" \
    "$root/var/qevdrk_metric" "$root/var/log" "$root/var"; do
    "${as_qevdrk[@]}" sh -c 'mv -f "$1" "$1.gone" && ln -s "$2" "$1"' _ "$path" "$victim" \
      2>/dev/null
    check "fast: qevdrk cannot replace ${path#"$work"/} by a link" [ ! -L "$path" ]
  done
  stop
  # Started again, root writes its configuration, pid and log anew: none of it lands in the
  # victim.
  if serve "$root" fast; then
    check "fast: after a restart, a metric is stored" stores fast-2
    stop
  else
    check "fast: serve starts again" false
  fi
  check "fast: the victim is untouched" \
    bash -c '[ "$(cat "$1")" = precious ] && [ "$(stat -c "%U %a %s" "$1")" = "root 600 9" ]' _ \
    "$victim"
else
  check "fast: serve starts" false
fi

echo "== the tokens are kept from one start to the next"
root=$work/tokens
if serve "$root" cgi; then
  first=$token
  check "tokens: the first start prints a token" [ -n "$first" ]
  check "tokens: and the command for another" \
    grep -qF "$root/bin/qevdrk-token --root $root --user qevdrk add 2 LABEL" "$work/serve.out"
  stop
  "$root/bin/qevdrk-token" --root "$root" --user qevdrk add 2 second >/dev/null 2>&1
  before=$(sha256sum <"$root/etc/qevdrk_tokens")
  if serve "$root" cgi; then
    check "tokens: the second start prints no token" \
      bash -c '! grep -q "^A token of level 2" "$1"' _ "$work/serve.out"
    check "tokens: the second start says they are kept" grep -q '^Tokens: .*kept' "$work/serve.out"
    check "tokens: the token file is as it was" [ "$(sha256sum <"$root/etc/qevdrk_tokens")" = "$before" ]
    check "tokens: the first token still stores" stores tokens-kept
    stop
  else
    check "tokens: serve starts again" false
  fi
else
  check "tokens: serve starts" false
fi

echo "== pages of other origins: the preflight and the reply, in both modes; the health"
for mode in cgi fast; do
  root=$work/cors-$mode
  mkdir -p "$root/etc"
  printf '%s\n' '# allowed origins' '"http://allowed.test" $http_origin;' \
    '~^http://[a-z]+\.pattern\.test$ $http_origin;' >"$root/etc/cors-origins.conf"
  serve "$root" "$mode" || { check "cors-$mode: serve starts" false; continue; }
  # The health is routed to the plug-in, which answers it without a token.
  check "cors-$mode: the health answers ok" \
    [ "$(curl -s "http://127.0.0.1:$port/metric/health")" = '{"status":"ok"}' ]
  # The preflight's status: nginx 204, lighttpd 200 (an empty file of its own); either is the
  # "ok" a browser wants.
  want_status=$([ "$mode" = fast ] && echo 204 || echo 200)
  # name | Origin | the Access-Control-Allow-Origin wanted (none when empty) | modes
  while IFS='|' read -r name origin want modes; do
    [[ " $modes " == *" $mode "* ]] || continue
    head=$work/$mode-$name.head
    status=$(curl -s -o /dev/null -D "$head" -w '%{http_code}' -X OPTIONS -H "Origin: $origin" \
      -H 'Access-Control-Request-Method: POST' \
      -H 'Access-Control-Request-Headers: authorization,content-type' "http://127.0.0.1:$port/metric")
    got=$(sed -n 's/^Access-Control-Allow-Origin: //Ip' "$head" | tr -d '\r')
    check "cors-$mode $name: the preflight gets $want_status" [ "$status" = "$want_status" ]
    check "cors-$mode $name: Access-Control-Allow-Origin '$want'" [ "$got" = "$want" ]
    check "cors-$mode $name: Vary: Origin" grep -qi '^Vary: .*Origin' "$head"
    check "cors-$mode $name: no credentials" bash -c '! grep -qi "^Access-Control-Allow-Credentials" "$1"' _ "$head"
    if [ -n "$want" ]; then
      check "cors-$mode $name: the headers it may send" \
        grep -qi '^Access-Control-Allow-Headers: Authorization, Content-Type, Content-Encoding' "$head"
      check "cors-$mode $name: POST only" grep -qi '^Access-Control-Allow-Methods: POST' "$head"
    fi
    reply=$(curl -s -D "$head.post" -H "Origin: $origin" -H "Authorization: Bearer $token" \
      --data "{\"cors\":\"$mode-$name\"}" "http://127.0.0.1:$port/metric")
    got=$(sed -n 's/^Access-Control-Allow-Origin: //Ip' "$head.post" | tr -d '\r')
    check "cors-$mode $name: the POST is stored" [ "$reply" = '{"status":"success"}' ]
    check "cors-$mode $name: the POST's reply allows '$want'" [ "$got" = "$want" ]
    if [ -n "$want" ]; then
      check "cors-$mode $name: the reply exposes Retry-After" \
        grep -qi '^Access-Control-Expose-Headers: Retry-After' "$head.post"
    fi
    # A refusal (401 from the plug-in) carries the same, so that the script can read it.
    status=$(curl -s -o /dev/null -D "$head.refused" -w '%{http_code}' -H "Origin: $origin" \
      --data '{"cors":"refused"}' "http://127.0.0.1:$port/metric")
    got=$(sed -n 's/^Access-Control-Allow-Origin: //Ip' "$head.refused" | tr -d '\r')
    check "cors-$mode $name: a refusal gets 401" [ "$status" = 401 ]
    check "cors-$mode $name: the refusal allows '$want'" [ "$got" = "$want" ]
    if [ -n "$want" ]; then
      check "cors-$mode $name: the refusal exposes WWW-Authenticate and Retry-After" \
        grep -qi '^Access-Control-Expose-Headers: Retry-After, WWW-Authenticate' "$head.refused"
    else
      check "cors-$mode $name: no header exposed to an origin not allowed" \
        bash -c '! grep -qi "^Access-Control-Expose-Headers" "$1" "$2"' _ "$head.post" "$head.refused"
    fi
  done <<CASES
allowed|http://allowed.test|http://allowed.test|cgi fast
other|http://other.test||cgi fast
lookalike|http://allowed.test.example||cgi fast
pattern|http://www.pattern.test|http://www.pattern.test|fast
pattern-cgi|http://www.pattern.test||cgi
CASES
  [ "$mode" = fast ] ||
    check "cors-cgi: serve says lighttpd leaves the pattern out" grep -q 'lighttpd takes only exact origins' "$work/serve.err"
  stop
done
# Without an origins file lighttpd refuses OPTIONS as deploy/lighttpd.conf does.
root=$work/existing
if serve "$root" cgi; then
  check "existing: without an origins file lighttpd refuses OPTIONS" \
    [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS -H 'Origin: http://allowed.test' \
      "http://127.0.0.1:$port/metric")" = 403 ]
  stop
else
  check "existing: serve starts once more" false
fi

# Ctrl-C, typed in a terminal at `make serve` in either mode (tests/serve/ctrl_c.py): the
# servers stop, make and serve end with status 0, and nothing is said but that it stops.
for mode in cgi fast; do
  root=$work/ctrl-c-$mode
  port=$(free_port)
  ports+=("$port")
  result=$(python3 "$src/tests/serve/ctrl_c.py" "$work/ctrl-c.log" "Ctrl-C stops" -- \
    "${serve_env[@]}" make -s -C "$src" serve ROOT="$root" PORT="$port" MODE="$mode" BUILD="$work/build")
  check "ctrl-c-$mode: make serve ends with status 0 ($result)" [ "$result" = "status 0" ]
  check "ctrl-c-$mode: it served until then" grep -q '^Serving http' "$work/ctrl-c.log"
  check "ctrl-c-$mode: no failure, warning or interrupt is said" \
    bash -c '! grep -Ei "broken pipe|cannot tell|error|interrupt|\[warn\]|\[emerg\]" "$1"' _ "$work/ctrl-c.log"
  check "ctrl-c-$mode: nothing answers on the port any more" \
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 000 ]
  check "ctrl-c-$mode: no process of its servers is left" \
    bash -c '! pgrep -f "^(lighttpd|nginx).*/run/qevdrk-serve/$1/|$2/bin/qevdrk-fcgi" >/dev/null' _ "$port" "$root"
done

[ "$failures" = 0 ]
