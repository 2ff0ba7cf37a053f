#!/usr/bin/env bash
# Apache httpd with deploy/apache.conf, holding a few thousand idle connections while a real
# client stores its metric:
#   apache_idle.sh SOURCE_DIR RUNNER PLUGIN TOKEN_TOOL IDLE_CLIENTS
# A server of its own on a free port of 127.0.0.1 (mpm_event, mod_cgid), its state in a
# directory of root's, stopped by process id. The MPM's limits are the ones deploy/apache.conf
# names for a server that mostly takes metrics. Skipped when Apache is not installed.
set -euo pipefail

src=$1 runner=$2 plugin=$3 token_tool=$4 idle_clients=$5
modules=/usr/lib/apache2/modules
if ! command -v apache2 >/dev/null || [ ! -e "$modules/mod_cgid.so" ]; then
  echo "skip: Apache httpd (apache2) is not installed"
  exit 77
fi
idle_count=3000
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/qevdrk-apache.XXXXXX)
chmod 0755 "$work"
pid=
idle_pid=
cleanup() {
  [ -z "$idle_pid" ] || kill -TERM "$idle_pid" 2>/dev/null || true
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    # The parent stops its children and exits; bounded.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ "${failed:-1}" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$work/state/error.log" >&2 2>/dev/null || true
  exit 1
}

root=$work/panel
state=$work/state
mkdir -p "$work/bin" "$root/etc" "$root/var/qevdrk_metric" "$root/var/log" "$state" "$work/www"
cp "$runner" "$plugin" "$work/bin/"
user=$(id -un) group=$(id -gn)
if [ "$(id -u)" = 0 ]; then
  user=nobody group=$(id -gn nobody)
  chown nobody: "$root/var/qevdrk_metric" "$root/var/log"
fi
good=$("$token_tool" --root "$root" add 2 client 2>/dev/null)

start() {
  for _ in $(seq 10); do
    port=$((20000 + RANDOM % 40000))
    cat >"$state/httpd.conf" <<CONF
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule cgid_module $modules/mod_cgid.so
LoadModule env_module $modules/mod_env.so
LoadModule reqtimeout_module $modules/mod_reqtimeout.so
ServerName 127.0.0.1
Listen 127.0.0.1:$port
User $user
Group $group
DefaultRuntimeDir $state
PidFile $state/httpd.pid
ErrorLog $state/error.log
ScriptSock $state/cgid.sock
DocumentRoot $work/www
# The MPM's limits that deploy/apache.conf names for a server that mostly takes metrics.
ServerLimit 32
ThreadsPerChild 64
MaxRequestWorkers 2048
StartServers 32
MinSpareThreads 64
MaxSpareThreads 2048
ListenBacklog 4096
Include $src/deploy/apache.conf
CONF
    QEVDRK_RUNNER=$work/bin/qevdrk-cgi QEVDRK_ROOT=$root QEVDRK_PLUGIN='' \
      apache2 -f "$state/httpd.conf" -DFOREGROUND 2>>"$state/error.log" &
    pid=$!
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ]; then
        sleep 0.1
        kill -0 "$pid" 2>/dev/null && return 0
        break
      fi
      sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  done
  fail "apache2 did not start"
}
start

stored() { cat "$root"/var/qevdrk_metric/metric* 2>/dev/null | grep -v '^#METRIC_HEADER:' || true; }
post() { # post NAME: posts a metric, answers the reply's body
  curl -s --http1.1 --max-time 30 -H "Authorization: Bearer $good" --data "{\"idle\":\"$1\"}" \
    "http://127.0.0.1:$port/metric"
}

echo "== a metric is stored through Apache"
[ "$(post none)" = '{"status":"success"}' ] || fail "no success reply"
stored | grep -xF '{"idle":"none","ip":"127.0.0.1"}' >/dev/null || fail "the metric was not stored"

echo "== $idle_count idle connections, and a client still stores its metric"
for kind in silent partial; do
  idle_args=()
  [ $kind = partial ] && idle_args=(partial)
  coproc idle { exec "$idle_clients" "$port" "$idle_count" 60 "${idle_args[@]}" 2>&1; }
  idle_pid=$idle_PID # set by coproc
  read -r -t 30 opened <&"${idle[0]}" || fail "$kind: the idle clients did not report"
  [ "$opened" = "open $idle_count" ] || fail "$kind: idle clients: $opened"
  [ "$(post "$kind")" = '{"status":"success"}' ] || fail "$kind: no success reply"
  stored | grep -xF "{\"idle\":\"$kind\",\"ip\":\"127.0.0.1\"}" >/dev/null ||
    fail "$kind: the metric was not stored"
  # End of input: the idle clients report and close their connections.
  to_idle=${idle[1]}
  exec {to_idle}>&-
  read -r -t 30 still <&"${idle[0]}" || true
  echo "   $kind: $opened, after the client's request: ${still:-?}"
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=
done

failed=0
echo "PASS: apache idle connections"
