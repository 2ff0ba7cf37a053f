# What the end-to-end scripts (tests/e2e/e2e.sh, tests/e2e_fast/e2e_fast.sh) share: a work
# directory with the layout that `make serve` uses (the runner with the plug-in beside it, a
# panel root, a state directory for the web server), a server started on a free port of
# 127.0.0.1 with the configuration from deploy/, and posting to it and checking the replies
# and what was stored. Sourced after the caller has set
#   server      lighttpd, nginx, apache, fast, fast-isolated or http (qevdrk-fcgi's own HTTP
#               listener, QEVDRK_LISTEN, with no web server in front)
#   src         the source directory
#   runner      qevdrk-cgi, or qevdrk-fcgi for fast, fast-isolated and http
#   plugin      metric_cgi.so
#   token_tool  qevdrk-token
# As root, the CGI (or the fast mode's workers) runs as "nobody", as `make serve` runs it as an
# unprivileged user. The fast mode's server takes FAST_WORKERS, FAST_TIMEOUT,
# FAST_HEAD_TIMEOUT, FAST_MAX_REQUESTS, FAST_MAX_MEMORY and FAST_ASAN_OPTIONS for its settings; it leaves its pid
# in fast_pid. finish_e2e stops the servers and passes the script.
# start_server also takes, for the servers it starts from then on:
#   plugin_settings  NAME=VALUE settings of the plug-in, passed as the configuration passes its
#                    own (lighttpd setenv, nginx fastcgi_param, Apache SetEnv) or, in the fast
#                    mode, in qevdrk-fcgi's environment
#   trusted_proxy    an address for which the configuration's "Trusted proxies" block is
#                    enabled, as an operator does: its lines uncommented, the example proxy
#                    192.0.2.10 replaced with this address
plugin_settings=()
trusted_proxy=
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

# deploy_conf FILE [LINE FORMAT]: FILE of deploy/ with its trusted-proxy block enabled for
# trusted_proxy, and a line for each of plugin_settings (FORMAT, a printf format of NAME and
# VALUE) after every LINE (a basic regular expression). Fails when FILE lacks what it changes.
deploy_conf() {
  local file=$1 line=${2:-} format=${3:-} setting added text
  text=$(cat "$src/deploy/$file")
  if [ -n "$line" ]; then
    for setting in "${plugin_settings[@]}"; do
      # shellcheck disable=SC2059 # the caller's format of NAME and VALUE
      added=$(printf "$format" "${setting%%=*}" "${setting#*=}")
      text=$(sed "/$line/a\\$added" <<<"$text")
      grep -qxF "$added" <<<"$text" || fail "deploy/$file has no line '$line' for $setting"
    done
  fi
  if [ -n "$trusted_proxy" ]; then
    text=$(sed -e '/^ *# Trusted proxies/,/^ *$/{s/^\( *\)#\([A-Za-z]\)/\1\2/;s/192\.0\.2\.10/'"$trusted_proxy"'/}' \
      <<<"$text")
    grep -q "^[^#]*$trusted_proxy" <<<"$text" || fail "deploy/$file has no trusted-proxy block"
  fi
  printf '%s\n' "$text"
}

port=
# Starts the server on a random port, again on another one when that one is taken. Answers
# once the server answers HTTP.
start_server() {
  local plugin_setting=$1 attempt pid
  case $server in
    lighttpd) deploy_conf lighttpd.conf '^ *"QEVDRK_LOG_LEVEL" => "4",$' '    "%s" => "%s",' ;;
    nginx) deploy_conf nginx.conf '^ *fastcgi_param QEVDRK_LOG_LEVEL 4;$' '      fastcgi_param %s %s;' ;;
    # The fast mode's plug-in settings are qevdrk-fcgi's environment, Apache's SetEnv below.
    fast | fast-isolated) deploy_conf nginx-fast.conf ;;
    apache) deploy_conf apache.conf ;;
  esac >"$state/deploy.conf"
  for attempt in $(seq 20); do
    port=$(free_port)
    case $server in
      lighttpd)
        # In the foreground lighttpd leaves the CGI's standard error on its own.
        QEVDRK_PORT=$port QEVDRK_RUNNER=$work/bin/qevdrk-cgi QEVDRK_ROOT=$root \
          QEVDRK_PLUGIN=$plugin_setting QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
          QEVDRK_DOCROOT=$state/www QEVDRK_ERRORLOG=$state/error.log \
          lighttpd -D -f "$state/deploy.conf" 2>>"$state/error.log" &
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
          "$state/deploy.conf" >"$state/nginx.conf"
        nginx -c "$state/nginx.conf" -g 'daemon off;' 2>>"$state/error.log" &
        pid=$!
        pids+=("$pid")
        ;;
      fast | fast-isolated)
        rm -f "$sockets/fcgi.sock"
        QEVDRK_SOCKET=$sockets/fcgi.sock QEVDRK_ROOT=$root QEVDRK_PLUGIN=$plugin_setting \
          QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
          QEVDRK_WORKERS=${FAST_WORKERS:-} QEVDRK_TIMEOUT=${FAST_TIMEOUT:-} \
          QEVDRK_HEAD_TIMEOUT=${FAST_HEAD_TIMEOUT:-} \
          QEVDRK_MAX_REQUESTS=${FAST_MAX_REQUESTS:-$([ "$server" = fast-isolated ] && echo 1)} \
          QEVDRK_MAX_MEMORY=${FAST_MAX_MEMORY:-} \
          ASAN_OPTIONS=${FAST_ASAN_OPTIONS:-${ASAN_OPTIONS:-}} \
          env "${plugin_settings[@]}" "$work/bin/qevdrk-fcgi" 2>>"$state/error.log" &
        fast_pid=$!
        pids+=("$fast_pid")
        for _ in $(seq 100); do
          [ -S "$sockets/fcgi.sock" ] || ! kill -0 "$fast_pid" 2>/dev/null && break
          sleep 0.05
        done
        # nginx closes its idle kept connections before the workers' head deadline would
        # (deploy/nginx-fast.conf): with a shorter QEVDRK_HEAD_TIMEOUT, sooner.
        sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|$cgi_user $(id -gn "$cgi_user")|g" \
          -e "s|@SOCKET@|$sockets/fcgi.sock|g; s|@WORKERS@|2|g" \
          -e "${FAST_HEAD_TIMEOUT:+s|keepalive_timeout 4s;|keepalive_timeout $((FAST_HEAD_TIMEOUT * 1000 - 500))ms;|}" \
          "$state/deploy.conf" >"$state/nginx.conf"
        nginx -c "$state/nginx.conf" -g 'daemon off;' 2>>"$state/error.log" &
        pid=$!
        pids+=("$pid")
        ;;
      http)
        # qevdrk-fcgi's own HTTP listener, with no web server in front; its workers read the
        # allowed origins below the panel root.
        cp "$state/cors-origins.conf" "$root/etc/cors-origins.conf"
        QEVDRK_LISTEN=127.0.0.1:$port QEVDRK_ROOT=$root QEVDRK_PLUGIN=$plugin_setting \
          QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) \
          QEVDRK_WORKERS=${FAST_WORKERS:-} QEVDRK_TIMEOUT=${FAST_TIMEOUT:-} \
          QEVDRK_HEAD_TIMEOUT=${FAST_HEAD_TIMEOUT:-} QEVDRK_MAX_REQUESTS=${FAST_MAX_REQUESTS:-} \
          QEVDRK_MAX_MEMORY=${FAST_MAX_MEMORY:-} \
          ASAN_OPTIONS=${FAST_ASAN_OPTIONS:-${ASAN_OPTIONS:-}} \
          env "${plugin_settings[@]}" "$work/bin/qevdrk-fcgi" 2>>"$state/error.log" &
        fast_pid=$!
        pid=$fast_pid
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
LoadModule remoteip_module /usr/lib/apache2/modules/mod_remoteip.so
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
$(for setting in "${plugin_settings[@]}"; do echo "SetEnv ${setting%%=*} ${setting#*=}"; done)
Include $state/deploy.conf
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
stored() {
  cat "$root"/var/qevdrk_metric/metric.tmp "$root"/var/qevdrk_metric/metric_[0-9]* 2>/dev/null |
    grep -v '^#METRIC_HEADER:' || true
}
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
# expect_header OUT NAME VALUE: OUT.head has header NAME once, with VALUE exactly.
expect_header() {
  local got
  got=$(grep -i "^$2:" "$1.head" | cut -d' ' -f2- | tr -d '\r' || true)
  [ "$got" = "$3" ] || fail "$1: $2 '$got', wanted '$3'"
}

# Stops the servers, fails on a sanitizer's report in the logs, and passes the script.
finish_e2e() {
  stop_servers
  if grep -E 'Sanitizer|runtime error' "$state/error.log" "$root/var/log"/* >&2; then
    fail "sanitizer reports"
  fi
  failed=0
  echo "PASS: $1"
}
