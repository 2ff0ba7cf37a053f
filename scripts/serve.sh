#!/usr/bin/env bash
# `make serve`: runs the system on this machine. Installs what it needs, builds, prepares a
# panel root, and when it makes the panel root's token file, a first token of level 2 (label
# "serve"), which it prints once with a curl command that stores a metric; the tokens are kept
# from one start to the next. Then it runs lighttpd in the foreground on 127.0.0.1 with
# deploy/lighttpd.conf. Ctrl-C stops it. Besides POST /metric the server serves the panel
# root's www/ (GET), where the checkout's page (www/index.html, a form that sends a metric
# with fetch) is put at each start. The plug-in logs at level 9, debug (the installed
# configurations: 4, warnings and repairs).
# Pages of other origins (CORS): the origins in ROOT/etc/cors-origins.conf, in the lines of
# deploy/nginx.conf's map ("https://www.example.com" $http_origin;), may post; the preflight
# (OPTIONS) is answered as deploy/nginx.conf answers it. lighttpd takes the exact origins,
# read at start; nginx (MODE=fast) also the regular expressions, read at start and on
# SIGHUP. See docs/web-pages.md.
# With MODE=fast it runs the fast mode instead: qevdrk-fcgi (workers that load the plug-in once
# and serve request after request) behind nginx with deploy/nginx-fast.conf. When either ends,
# the other is stopped and serve ends with a message and a non-zero status; Ctrl-C stops both
# (nginx first) and ends with status 0. With MODE=http, qevdrk-fcgi alone, serving HTTP itself
# on the port (QEVDRK_LISTEN): /metric and /metric/health, the origins of
# ROOT/etc/cors-origins.conf (read as each worker starts), no pages; Ctrl-C stops it, status 0.
# In every mode the runner takes QEVDRK_LOG_LEVEL and the other QEVDRK_* settings of the
# plug-in and of qevdrk-fcgi from serve's environment (the log level 9 when unset).
# Settings (environment or make variables):
#   PORT   port on 127.0.0.1 (default 8080)
#   ROOT   panel root (default: panel/ in the checkout, which git ignores)
#   BUILD  build directory (default build)
#   MODE   cgi (default): the CGI runner behind lighttpd; fast: qevdrk-fcgi behind nginx;
#          http: qevdrk-fcgi's own HTTP listener
# Started as root, the server and so the CGI run as the system user "qevdrk", made when
# missing; the CGI never runs as root. Of the panel root, only the spool directory
# var/qevdrk_metric, var/log, the shipper's var/qevdrk_ship and var/qevdrk_rejected, the fast
# mode master's var/qevdrk_fcgi (0750) and the token file (0600) belong to qevdrk, so that a
# shipper run as qevdrk (`qevdrk-spool ship`) keeps its lock, state and rejected lines there,
# and the fast mode its lock and series; everything else,
# and the web server's own state (configuration, pid, logs, temporary directories, below
# /run/qevdrk-serve/PORT), is root's, so qevdrk can never make root write elsewhere. A ROOT
# where a path belongs to someone else, or that someone else could change, is refused.
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."
src=$PWD

port=${PORT:-8080}
build=${BUILD:-build}
mode=${MODE:-cgi}
case $mode in
  cgi | fast | http) ;;
  *)
    echo "serve: MODE '$mode' is neither cgi, fast nor http" >&2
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

# refuse MESSAGE: the one line that explains why this ROOT is not served.
refuse() {
  echo "serve: refusing ROOT '$root': $*" >&2
  exit 1
}
# Owners allowed for the paths only root may change: root, and without root the caller.
self=$(id -un)
# safe_path PATH: as root, PATH and every directory above it belong to root and no one else
# may write to them, except a sticky directory such as /tmp. Prints the fault, or nothing.
# Without root there is no one to guard against: the server runs as the caller.
safe_path() {
  local path=$1 owner mode
  [ -n "$user" ] || return 0
  while :; do
    if [ -L "$path" ]; then
      echo "$path is a symbolic link"
      return
    fi
    owner=$(stat -c %U "$path") mode=$(stat -c %a "$path")
    if [ "$owner" != root ] && [ "$owner" != "$self" ]; then
      echo "$path belongs to $owner"
      return
    fi
    # Group or others may write, and no sticky bit protects the entries.
    if [ $((8#$mode & 8#1022)) -ne 0 ] && [ $((8#$mode & 8#1000)) -eq 0 ]; then
      echo "$path is writable by others than root (mode $mode)"
      return
    fi
    [ "$path" = / ] && return
    path=$(dirname "$path")
  done
}
# own_path PATH OWNER...: PATH, when it exists, is no symbolic link and belongs to one of OWNERs.
own_path() {
  local path=$1 owner
  shift
  [ ! -L "$path" ] || refuse "$path is a symbolic link"
  [ -e "$path" ] || return 0
  owner=$(stat -c %U "$path")
  for allowed in "$@"; do [ "$owner" = "$allowed" ] && return 0; done
  refuse "$path belongs to $owner, not to $(printf '%s\n' "$@" | sort -u | paste -sd/); chown it or choose another ROOT"
}

root=${ROOT:-$src/panel}
# The nearest existing directory is checked before anything is made below it.
existing=$root
while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do existing=$(dirname "$existing"); done
fault=$(safe_path "$(cd "$existing" && pwd -P)")
if [ -n "$fault" ] && [ -z "${ROOT:-}" ] && [ -n "$user" ]; then
  root=/var/lib/qevdrk/panel
  echo "serve: the checkout is not safe to serve from as root ($fault); the panel root is $root"
elif [ -n "$fault" ]; then
  refuse "$fault"
fi
mkdir -p "$root"
root=$(cd "$root" && pwd -P)
fault=$(safe_path "$root")
[ -z "$fault" ] || refuse "$fault"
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
  fault=$(safe_path "$root")
  [ -z "$fault" ] || refuse "$fault"
fi

# The panel's paths: what only root may own, and what is the plug-in's user's (or root's,
# before the first run takes it over). Nothing else below ROOT is touched.
for path in etc var www; do own_path "$root/$path" root "$self"; done
own_path "$root/bin" root "$self" ${user:+"$user"}
for path in var/qevdrk_metric var/log var/qevdrk_ship var/qevdrk_rejected var/qevdrk_fcgi etc/qevdrk_tokens; do
  own_path "$root/$path" root "$self" ${user:+"$user"}
done
# Read by the web server as root: root's (or the caller's) only.
origins=$root/etc/cors-origins.conf
own_path "$origins" root "$self"

# The panel root: the runner with the plug-in beside it (a copy, so that a rebuild never
# changes the files under running requests), the token file, the spool and the logs.
own_dirs=("$root/var/qevdrk_metric" "$root/var/log" "$root/var/qevdrk_ship" "$root/var/qevdrk_rejected"
  "$root/var/qevdrk_fcgi")
mkdir -p "$root/bin" "$root/etc" "${own_dirs[@]}" "$root/www"
if [ -n "$user" ]; then
  # Taken over one by one, never recursively: bin/ is root's; the spool directory, the log
  # directory and the shipper's directories the plug-in's user's, readable by its group.
  chown root: "$root/bin"
  chown "$user:" "${own_dirs[@]}"
  chmod 0750 "${own_dirs[@]}"
  chmod 0755 "$root/bin" "$root/www"
fi
rm -f "$root/bin/qevdrk-cgi.new" "$root/bin/metric_cgi.so.new" "$root/bin/qevdrk-fcgi.new"
install -m 0755 "$build/runner/qevdrk-cgi" "$root/bin/qevdrk-cgi.new"
install -m 0644 "$build/metric/metric_cgi.so" "$root/bin/metric_cgi.so.new"
mv -f "$root/bin/qevdrk-cgi.new" "$root/bin/qevdrk-cgi"
mv -f "$root/bin/metric_cgi.so.new" "$root/bin/metric_cgi.so"
install -m 0755 "$build/tools/qevdrk-token" "$root/bin/qevdrk-token"
install -m 0755 "$build/tools/qevdrk-spool" "$root/bin/qevdrk-spool"
# The page at /; other files in www/ are served as they are.
install -m 0644 www/index.html www/metric.js "$root/www/"
if [ "$mode" = fast ] || [ "$mode" = http ]; then
  install -m 0755 "$build/runner/qevdrk-fcgi" "$root/bin/qevdrk-fcgi.new"
  mv -f "$root/bin/qevdrk-fcgi.new" "$root/bin/qevdrk-fcgi"
fi
if [ -n "$user" ]; then
  "${run_as[@]}" test -x "$root/bin/qevdrk-cgi" -a -w "$root/var/qevdrk_metric" || {
    echo "serve: user $user cannot use $root" >&2
    exit 1
  }
fi

# The tokens stay from one start to the next, so that clients keep theirs: a first token only
# with a new token file, which the token tool makes.
token_tool=("$root/bin/qevdrk-token" --root "$root" ${user:+--user "$user"})
token=
if [ ! -e "$root/etc/qevdrk_tokens" ]; then
  token=$("${token_tool[@]}" add 2 serve 2>/dev/null)
fi
bearer=${token:-TOKEN}

# The web server's state (configuration, pid, logs, temporary files; qevdrk-fcgi's socket). As
# root, in a directory only root may write: root writes these files, and a link put in their
# place by the plug-in's user would send root's writes elsewhere.
state=$root/run
if [ -n "$user" ]; then
  state=/run/qevdrk-serve/$port
  for dir in /run/qevdrk-serve "$state"; do
    mkdir -p "$dir" # 0755 under the umask above
    fault=$(safe_path "$dir")
    [ -z "$fault" ] || { echo "serve: refusing the state directory: $fault" >&2; exit 1; }
  done
fi
mkdir -p "$state"

how_to() { # how_to SERVER
  echo
  echo "Panel root: $root"
  if [ -n "$token" ]; then
    echo "A token of level 2 (label \"serve\"; shown only now, kept across starts):"
    echo "  $token"
  else
    echo "Tokens: those of $root/etc/qevdrk_tokens, kept from the last start (TOKEN below is yours)."
  fi
  cat <<TEXT
Another token (printed once): $root/bin/qevdrk-token --root $root${user:+ --user $user} add 2 LABEL
Store a metric:
  curl --http1.1 -H 'Authorization: Bearer $bearer' -H 'Content-Type: application/json' --data '{"id":"$(cat /proc/sys/kernel/random/uuid)","name":"requests","host":"$(uname -n)","time":$(date +%s),"value":42}' http://127.0.0.1:$port/metric
It lands in $root/var/qevdrk_metric/metric.tmp, the plug-in's log in $root/var/log/.
Whether a metric can be stored now (200, or 503 and why; no token needed):
  curl http://127.0.0.1:$port/metric/health
Ship the spool to a store (docs/shipping.md), as the plug-in's user:
  ${user:+runuser -u $user -- }$root/bin/qevdrk-spool ship --follow URL $root
$(if [ "$mode" = http ]; then echo "No pages at /: the listener serves /metric and /metric/health only."; else echo "In a browser: http://127.0.0.1:$port/ has a form that sends a metric with fetch."; fi)
Pages of other origins: $origins ($([ -e "$origins" ] && echo "read" || echo "none yet"); docs/web-pages.md).
Serving http://127.0.0.1:$port/metric with $1$([ -n "$user" ] && echo " as user $user"); Ctrl-C stops.

TEXT
}

# Runs the function "$@" and exits with its status. In a terminal, as its foreground job: a
# process group of its own, which alone the terminal's Ctrl-C (SIGINT) and hang-up reach, not
# make above this script (which would report an interrupt) nor this script's own wait.
# Without a terminal (a test, a service) in this script's process group, stopped by SIGTERM.
serve_as_job() {
  if [ -t 0 ]; then
    set -m
    local status=0
    # In the job, no jobs of its own: what it starts stays in its group, in the terminal's reach.
    (
      set +m
      "$@"
    ) || status=$?
    set +m
    exit "$status"
  fi
  "$@"
  exit $?
}

# The fast mode: the runner, then nginx in front of it, until either ends or this job is told
# to stop.
serve_fast() {
  # The plug-in at its own default level, debug, unless the environment says otherwise. Both
  # servers run in sessions of their own,
  # out of the terminal's reach: Ctrl-C reaches this job alone, which stops them in order
  # (nginx first, then the runner, after the requests in flight), rather than racing their
  # own ends against its.
  QEVDRK_SOCKET=$socket QEVDRK_ROOT=$root QEVDRK_USER=$user QEVDRK_SOCKET_GROUP=$socket_group \
    QEVDRK_LOG_LEVEL=${QEVDRK_LOG_LEVEL:-9} setsid "$root/bin/qevdrk-fcgi" </dev/null &
  fcgi=$!
  nginx_pid=
  stop() {
    if [ -n "$nginx_pid" ]; then
      kill -QUIT "$nginx_pid" 2>/dev/null || true
      wait "$nginx_pid" 2>/dev/null || true
    fi
    kill -TERM "$fcgi" 2>/dev/null || true
    wait "$fcgi" 2>/dev/null || true
  }
  trap stop EXIT
  trap 'echo; echo "serve: stopping"; exit 0' INT TERM HUP
  for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$fcgi" 2>/dev/null || { echo "serve: qevdrk-fcgi did not start" >&2; exit 1; }
    sleep 0.05
  done
  how_to "nginx and qevdrk-fcgi (fast mode)"
  setsid nginx -e "$state/error.log" -c "$state/nginx.conf" -g 'daemon off;' </dev/null &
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
}

if [ "$mode" = fast ]; then
  # nginx makes its temporary directories in the state directory itself, owned by its workers'
  # user. nginx-fast.conf serves @STATE@/www: the panel root's www/.
  rmdir "$state/www" 2>/dev/null || true
  ln -sfn "$root/www" "$state/www"
  socket=$state/qevdrk-fcgi.sock
  workers=$(id -un)" "$(id -gn)
  # As root, nginx's workers are www-data, not the plug-in's user: the socket's group is
  # theirs alone, so a reader of the spool (group qevdrk) cannot reach the socket and post
  # metrics with an address of its choosing.
  [ -z "$user" ] || workers="www-data www-data"
  # The socket for nginx's workers' group only (QEVDRK_SOCKET_GROUP), in a directory of root's
  # with that group.
  socket_group=${workers#* }
  if [ -n "$user" ]; then
    chgrp "$socket_group" "$state"
    chmod 0750 "$state"
  fi
  # The origins allowed from the panel root's etc/ (when the file is there, at start and on
  # nginx's SIGHUP), instead of the state directory, which is new at each start.
  sed -e "s|include @STATE@/cors-origins.con\[f\];|include $root/etc/cors-origins.con[f];|" \
    -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|$workers|g" \
    -e "s|@SOCKET@|$socket|g; s|@WORKERS@|auto|g" deploy/nginx-fast.conf >"$state/nginx.conf"
  grep -qF "include $root/etc/cors-origins.con[f];" "$state/nginx.conf" ||
    { echo "serve: deploy/nginx-fast.conf includes no @STATE@/cors-origins.con[f]" >&2; exit 1; }
  nginx -t -q -e "$state/error.log" -c "$state/nginx.conf"
  serve_as_job serve_fast
fi

# qevdrk-fcgi alone, on the port; its workers read the origins from etc/cors-origins.conf. In
# a session of its own, as in the fast mode: Ctrl-C reaches this job, which stops the runner
# after the requests in flight.
serve_http() {
  QEVDRK_LISTEN=127.0.0.1:$port QEVDRK_SOCKET= QEVDRK_ROOT=$root QEVDRK_USER=$user \
    QEVDRK_LOG_LEVEL=${QEVDRK_LOG_LEVEL:-9} setsid "$root/bin/qevdrk-fcgi" </dev/null &
  fcgi=$!
  trap 'kill -TERM "$fcgi" 2>/dev/null || true; wait "$fcgi" 2>/dev/null || true' EXIT
  trap 'echo; echo "serve: stopping"; exit 0' INT TERM HUP
  how_to "qevdrk-fcgi's own HTTP listener (no pages at /)"
  status=0
  wait "$fcgi" || status=$?
  echo "serve: qevdrk-fcgi ended (exit status $status)" >&2
  exit $((status == 0 ? 1 : status))
}
if [ "$mode" = http ]; then
  serve_as_job serve_http
fi


# deploy/lighttpd.conf with the plug-in at its own default level, debug (or QEVDRK_LOG_LEVEL of
# serve's environment), the plug-in's other settings that the environment holds, and the
# origins of etc/cors-origins.conf.
level=${QEVDRK_LOG_LEVEL:-9}
[[ $level =~ ^[0-9]$ ]] || { echo "serve: QEVDRK_LOG_LEVEL '$level' is no level 0 to 9" >&2; exit 2; }
settings=
for name in QEVDRK_SPOOL_MIN_FREE QEVDRK_MAX_VALUES QEVDRK_MAX_MEMORY QEVDRK_RATE QEVDRK_RATE_BYTES \
  QEVDRK_REFUSAL_STATUS; do
  [ -n "${!name:-}" ] || continue
  # Only what such a setting is made of: no quote or backslash reaches the configuration.
  [[ ${!name} =~ ^[A-Za-z0-9%.]+$ ]] || { echo "serve: $name '${!name}' is no value it takes" >&2; exit 2; }
  settings+="    \"$name\" => \"${!name}\",\n"
done
sed -e "s|^\( *\)\"QEVDRK_LOG_LEVEL\" => \"4\",\$|\1\"QEVDRK_LOG_LEVEL\" => \"$level\",\n$settings|" \
  deploy/lighttpd.conf >"$state/lighttpd.conf"
grep -q "^ *\"QEVDRK_LOG_LEVEL\" => \"$level\",\$" "$state/lighttpd.conf" ||
  { echo "serve: deploy/lighttpd.conf sets no QEVDRK_LOG_LEVEL \"4\"" >&2; exit 1; }
if [ -e "$origins" ]; then
  # The answer of deploy/nginx.conf: on the preflight (OPTIONS, answered by lighttpd itself
  # from an empty file, without the CGI) and on the POST's reply, an allowed origin gets its
  # own origin back and what it may send; every reply of /metric varies by Origin. lighttpd
  # cannot echo a header, so a regular expression of the map cannot be taken.
  : >"$state/preflight"
  {
    printf '\n# The origins of %s, added by make serve.\n' "$origins"
    printf '$HTTP["url"] == "/metric" {\n'
    printf '  setenv.add-response-header = ("Vary" => "Origin")\n'
    printf '  $HTTP["request-method"] == "OPTIONS" {\n'
    printf '    url.access-deny = ()\n    cgi.assign = ()\n'
    printf '    alias.url = ("/metric" => "%s")\n  }\n' "$state/preflight"
    else=
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in '' | '#'*) continue ;; esac
      origin=$(sed -nE 's/^[[:space:]]*"([a-z][a-z0-9+.-]*:\/\/[A-Za-z0-9.-]+(:[0-9]+)?)"[[:space:]]+\$http_origin;[[:space:]]*$/\1/p' <<<"$line")
      if [ -z "$origin" ]; then
        echo "serve: $origins: lighttpd takes only exact origins (\"https://host\" \$http_origin;), not: $line (MODE=fast takes it)" >&2
        continue
      fi
      printf '  %s$REQUEST_HEADER["Origin"] == "%s" {\n' "$else" "$origin"
      printf '    setenv.set-response-header = (\n'
      printf '      "Access-Control-Allow-Origin" => "%s",\n' "$origin"
      printf '      "Access-Control-Allow-Methods" => "POST",\n'
      printf '      "Access-Control-Allow-Headers" => "Authorization, Content-Type, Content-Encoding",\n'
      printf '      "Access-Control-Max-Age" => "600",\n'
      printf '      "Access-Control-Expose-Headers" => "Retry-After, WWW-Authenticate",\n'
      printf '    )\n  }\n'
      else="else "
    done <"$origins"
    printf '}\n'
  } >>"$state/lighttpd.conf"
fi
export QEVDRK_PORT=$port QEVDRK_RUNNER=$root/bin/qevdrk-cgi QEVDRK_ROOT=$root QEVDRK_PLUGIN=
export QEVDRK_USER=$user QEVDRK_DOCROOT=$root/www QEVDRK_ERRORLOG=
lighttpd -tt -f "$state/lighttpd.conf"
# SIGINT stops lighttpd gracefully (status 0), SIGTERM at once.
serve_lighttpd() {
  how_to lighttpd
  lighttpd -D -f "$state/lighttpd.conf"
}
serve_as_job serve_lighttpd
