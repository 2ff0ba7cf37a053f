#!/usr/bin/env bash
# `make serve`: runs the system on this machine. Installs what it needs, builds, prepares a
# panel root, makes a fresh token of level 2 (label "serve", replacing the one of the last
# run) and prints it once with a curl command that stores a metric, then runs lighttpd in the
# foreground on 127.0.0.1 with deploy/lighttpd.conf. Ctrl-C stops it.
# With MODE=fast it runs the fast mode instead: qevdrk-fcgi (workers that load the plug-in once
# and serve request after request) behind nginx with deploy/nginx-fast.conf. When either ends,
# the other is stopped and serve ends with a message and a non-zero status.
# Settings (environment or make variables):
#   PORT   port on 127.0.0.1 (default 8080)
#   ROOT   panel root (default: panel/ in the checkout, which git ignores)
#   BUILD  build directory (default build)
#   MODE   cgi (default): the CGI runner behind lighttpd; fast: qevdrk-fcgi behind nginx
# Started as root, the server and so the CGI run as the system user "qevdrk", made when
# missing, and the panel root's etc/ and var/ belong to it. The CGI never runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

port=${PORT:-8080}
build=${BUILD:-build}
mode=${MODE:-cgi}
case $mode in
  cgi | fast) ;;
  *)
    echo "serve: MODE '$mode' is neither cgi nor fast" >&2
    exit 2
    ;;
esac
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "serve: PORT '$port' is not a port number" >&2
  exit 2
fi

scripts/deps.sh build serve $([ "$mode" = fast ] && echo fast)
# shellcheck disable=SC2086 # CMAKE_FLAGS is a list of flags
cmake -S . -B "$build" -G Ninja ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build"

user=
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  user=qevdrk
  if ! id "$user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$user"
  fi
  run_as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
fi

root=${ROOT:-$src/panel}
mkdir -p "$root"
root=$(cd "$root" && pwd -P)
# The server's user must reach the panel root. A checkout below a private home (/root) is out
# of its reach: then, unless ROOT was given, the panel root goes below /var/lib.
if [ -n "$user" ] && ! "${run_as[@]}" test -x "$root"; then
  if [ -n "${ROOT:-}" ]; then
    echo "serve: user $user cannot reach ROOT '$root'; choose a ROOT outside private directories" >&2
    exit 1
  fi
  rmdir "$root" 2>/dev/null || true
  root=/var/lib/qevdrk/panel
  echo "serve: user $user cannot reach the checkout; the panel root is $root"
  mkdir -p "$root"
fi

# The panel root: the runner with the plug-in beside it (a copy, so that a rebuild never
# changes the files under running requests), the token file, the spool and the logs.
mkdir -p "$root/bin" "$root/etc" "$root/var/qevdrk_metric" "$root/var/log" "$root/www"
install -m 0755 "$build/runner/qevdrk-cgi" "$root/bin/qevdrk-cgi.new"
install -m 0644 "$build/metric/metric_cgi.so" "$root/bin/metric_cgi.so.new"
mv -f "$root/bin/qevdrk-cgi.new" "$root/bin/qevdrk-cgi"
mv -f "$root/bin/metric_cgi.so.new" "$root/bin/metric_cgi.so"
install -m 0755 "$build/tools/qevdrk-token" "$root/bin/qevdrk-token"
if [ "$mode" = fast ]; then
  install -m 0755 "$build/runner/qevdrk-fcgi" "$root/bin/qevdrk-fcgi.new"
  mv -f "$root/bin/qevdrk-fcgi.new" "$root/bin/qevdrk-fcgi"
fi
if [ -n "$user" ]; then
  chown -R "$user:" "$root/etc" "$root/var"
  chmod 0755 "$root" "$root/bin" "$root/www"
  "${run_as[@]}" test -x "$root/bin/qevdrk-cgi" -a -w "$root/var/qevdrk_metric" || {
    echo "serve: user $user cannot use $root" >&2
    exit 1
  }
fi

token_tool=("$root/bin/qevdrk-token" --root "$root")
"${token_tool[@]}" revoke serve >/dev/null 2>&1 || true
token=$("${token_tool[@]}" add 2 serve 2>/dev/null)

how_to() { # how_to SERVER
  cat <<TEXT

Panel root: $root
A token of level 2 (label "serve"; shown only now, replaced at the next start):
  $token
Store a metric:
  curl --http1.1 -H 'Authorization: Bearer $token' -H 'Content-Type: application/json' --data '{"name":"requests","value":42}' http://127.0.0.1:$port/metric
It lands in $root/var/qevdrk_metric/metric.tmp, the plug-in's log in $root/var/log/.
More tokens: $root/bin/qevdrk-token --root $root add LEVEL LABEL
Serving http://127.0.0.1:$port/metric with $1$([ -n "$user" ] && echo " as user $user"); Ctrl-C stops.

TEXT
}

if [ "$mode" = fast ]; then
  # nginx's state (pid, logs, temporary files) and qevdrk-fcgi's socket, below the panel root.
  state=$root/run
  mkdir -p "$state/www"
  [ -z "$user" ] || chown -R "$user:" "$state"
  socket=$state/qevdrk-fcgi.sock
  workers=$(id -un)" "$(id -gn)
  [ -z "$user" ] || workers="$user $user"
  sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|$workers|g" \
    -e "s|@SOCKET@|$socket|g; s|@WORKERS@|auto|g" deploy/nginx-fast.conf >"$state/nginx.conf"
  nginx -t -q -e "$state/error.log" -c "$state/nginx.conf"
  QEVDRK_SOCKET=$socket QEVDRK_ROOT=$root QEVDRK_USER=$user "$root/bin/qevdrk-fcgi" &
  fcgi=$!
  nginx_pid=
  stop() {
    kill -TERM "$fcgi" ${nginx_pid:+"$nginx_pid"} 2>/dev/null || true
    wait "$fcgi" 2>/dev/null || true
    [ -z "$nginx_pid" ] || wait "$nginx_pid" 2>/dev/null || true
  }
  trap stop EXIT
  # Background jobs of a script ignore SIGINT: Ctrl-C reaches the script, which stops both.
  trap 'echo; echo "serve: stopping"; exit 0' INT TERM
  for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$fcgi" 2>/dev/null || { echo "serve: qevdrk-fcgi did not start" >&2; exit 1; }
    sleep 0.05
  done
  how_to "nginx and qevdrk-fcgi (fast mode)"
  nginx -e "$state/error.log" -c "$state/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  # Whichever ends first ends the serving: without qevdrk-fcgi, nginx would answer 502 only.
  status=0
  wait -n "$fcgi" "$nginx_pid" || status=$?
  if ! kill -0 "$fcgi" 2>/dev/null; then
    wait "$fcgi" 2>/dev/null || status=$?
    echo "serve: qevdrk-fcgi ended (exit status $status); nginx is stopped too" >&2
  else
    echo "serve: nginx ended (exit status $status); see $state/error.log" >&2
  fi
  exit $((status == 0 ? 1 : status))
fi

export QEVDRK_PORT=$port QEVDRK_RUNNER=$root/bin/qevdrk-cgi QEVDRK_ROOT=$root QEVDRK_PLUGIN=
export QEVDRK_USER=$user QEVDRK_DOCROOT=$root/www QEVDRK_ERRORLOG=
lighttpd -tt -f deploy/lighttpd.conf
how_to lighttpd
exec lighttpd -D -f deploy/lighttpd.conf
