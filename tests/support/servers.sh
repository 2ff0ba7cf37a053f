# Shell support for scripts that start servers: they add each server's pid to `pids`, or, for
# a server that runs as a process group of its own (fcgiwrap and its workers), the group's
# leader to `groups`; free_port picks the port. Sourced by the end-to-end, serve, package and
# shipping tests and the benchmarks; start_accesslog_nginx is the benchmarks' reference server.
pids=()
groups=()

# Sends signal $1 to each pid after it, unless that pid now belongs to another parent's process:
# a server that ended long ago leaves a pid that may be given to any process by now (on a busy
# machine pids wrap around within seconds), such as another test's. A server of ours is this
# shell's child, or init's once a subshell that started it has gone.
signal_ours() {
  local signal=$1 pid parent
  shift
  for pid in "$@"; do
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) || continue
    case $parent in
      "$$" | 1) kill "-$signal" "$pid" 2>/dev/null || true ;;
    esac
  done
}

# reap PID: waits for this shell's background child PID and answers its exit status.
# Bash forgets the status of a child that has ended once a later child of this shell is given
# the same pid (on a busy machine pids wrap around within seconds), and `wait` then fails with
# 127, "not a child of this shell". That child has certainly ended, and what it did is checked
# by the test's own checks; reap says so on standard error and answers 0.
reap() {
  local status=0
  wait "$1" 2>/dev/null || status=$?
  if [ "$status" = 127 ]; then
    echo "reap: the exit status of pid $1 is lost (its pid was given to a later process)" >&2
    status=0
  fi
  return "$status"
}

# Stops everything started so far, by process id, and waits for it.
stop_servers() {
  local pid
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  signal_ours TERM "${pids[@]}"
  for pid in "${groups[@]}" "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  groups=()
}

# bench_panel DIR TOKEN_TOOL USER: a benchmark server's panel root (DIR/panel) with one token of
# level 2, made by TOKEN_TOOL (qevdrk-token), and its state directory (DIR/state, with an
# error.log); owned by USER when run as root. Prints the token.
bench_panel() {
  local dir=$1 tool=$2 user=$3
  mkdir -p "$dir/state/www" "$dir/panel/etc" "$dir/panel/var"
  touch "$dir/state/error.log"
  "$tool" --root "$dir/panel" --user "$user" add 2 bench 2>/dev/null
  [ "$(id -u)" -ne 0 ] || chown -R "$user:" "$dir/state" "$dir/panel/etc" "$dir/panel/var"
}

# await_metric PORT TOKEN BODY: waits until the server on PORT answers HTTP, then POSTs BODY (a
# file) to /metric with TOKEN; fails, saying what came back, unless it was the success reply.
await_metric() {
  local got=
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/")" != 000 ] && break
    sleep 0.05
  done
  got=$(curl -s --http1.1 -H "Authorization: Bearer $2" --data-binary "@$3" \
    "http://127.0.0.1:$1/metric" || true)
  [ "$got" = '{"status":"success"}' ] || {
    echo "the server on port $1 replied '$got'" >&2
    return 1
  }
}

# start_accesslog_nginx SRC DIR PORT USER GROUP: the benchmarks' reference, nginx alone
# writing each body to its access log (SRC/bench/nginx-accesslog.conf), on PORT with its state
# in DIR/state (the bodies in DIR/state/bodies.log); its workers run as USER and GROUP. Adds
# its pid to `pids`.
start_accesslog_nginx() {
  local src=$1 dir=$2 port=$3 user=$4 group=$5
  mkdir -p "$dir/state/www"
  touch "$dir/state/error.log"
  echo '{"status":"success"}' >"$dir/state/www/ok.json"
  [ "$(id -u)" -ne 0 ] || chown -R "$user:" "$dir/state"
  sed -e "s|@PORT@|$port|g; s|@STATE@|$dir/state|g; s|@USER@|$user $group|g" \
    "$src/bench/nginx-accesslog.conf" >"$dir/state/nginx.conf"
  nginx -c "$dir/state/nginx.conf" -g 'daemon off;' 2>>"$dir/state/error.log" &
  pids+=("$!")
}

# start_fast_nginx SRC RUNNER PLUGIN DIR PORT USER GROUP [VARIABLE=VALUE...]: the fast mode
# (RUNNER, with PLUGIN and the panel root DIR/panel, its socket and logs in DIR/state; the
# variables given set it up further) behind nginx with SRC/deploy/nginx-fast.conf and 2
# workers on PORT, as the benchmarks run it; the runner's children and nginx's workers run as
# USER (nobody when run as root). With `fast_keep_conn` set to off, nginx keeps no connection to
# the runner (fastcgi_keep_conn off). Adds both pids to `pids`.
start_fast_nginx() {
  local src=$1 runner=$2 plugin=$3 dir=$4 port=$5 user=$6 group=$7
  shift 7
  env "$@" QEVDRK_SOCKET="$dir/state/fcgi.sock" QEVDRK_ROOT="$dir/panel" QEVDRK_PLUGIN="$plugin" \
    QEVDRK_USER="$([ "$(id -u)" -eq 0 ] && echo nobody)" \
    "$runner" 2>>"$dir/state/error.log" &
  pids+=("$!")
  for _ in $(seq 100); do [ -S "$dir/state/fcgi.sock" ] && break; sleep 0.05; done
  sed -e "s|@PORT@|$port|g; s|@STATE@|$dir/state|g; s|@USER@|$user $group|g" \
    -e "s|@SOCKET@|$dir/state/fcgi.sock|g; s|@WORKERS@|2|g" \
    -e "s|fastcgi_keep_conn on;|fastcgi_keep_conn ${fast_keep_conn:-on};|" \
    "$src/deploy/nginx-fast.conf" >"$dir/state/nginx.conf"
  nginx -c "$dir/state/nginx.conf" -g 'daemon off;' 2>>"$dir/state/error.log" &
  pids+=("$!")
}

# A port of 127.0.0.1 that nothing listens on now (the server started on it may still lose
# a race; the starters try again on another). Below the kernel's range of ephemeral ports,
# where the tests' own many client connections would take ports too.
free_port() {
  local port low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 21000 ] || low=32768
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "free_port: no free port of 127.0.0.1 found" >&2
  return 1
}
