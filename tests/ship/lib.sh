# Shared by the shipping tests (sourced): a work directory, ClickHouse servers and lighttpd on
# free ports of 127.0.0.1, panel roots, the shipper. Everything started here is stopped by its
# process id when the test ends. As root, the servers, the CGI and the shipper run as "nobody",
# as the shipper runs as the plug-in's user in production.
# The caller sets: src (source dir), spool_tool, runner, plugin, token_tool.
set -euo pipefail
# free_port and signal_ours.
source "$src/tests/support/servers.sh"

work=$(mktemp -d /tmp/qevdrk-ship.XXXXXX)
chmod 755 "$work"
pids=()
declare -A ch_pid ch_http ch_tcp ch_inter
zk_pid= zk_port=
run_as=()
run_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  run_user=nobody
  run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi

stop_everything() {
  local pid name
  for name in "${!ch_pid[@]}"; do stop_clickhouse "$name"; done
  stop_zookeeper
  signal_ours TERM "${pids[@]}"
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
cleanup() {
  stop_everything
  if [ "${failed:-1}" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap cleanup EXIT

# The test's own command line (this file is sourced with the test's arguments).
test_command=("$0" "$@")

# A port that free_port found free may be taken by another test's server before ours binds
# it: no fault of the code under test. The test then starts over on other ports, twice at
# most; a third time is a failure like any other.
start_over_on_other_ports() {
  local tries=${QEVDRK_PORT_RETRIES:-0}
  [ "$tries" -lt 2 ] || return 0
  echo "a port was taken before its server bound it: the test starts over on other ports" >&2
  stop_everything
  rm -rf "$work"
  trap - EXIT
  QEVDRK_PORT_RETRIES=$((tries + 1)) exec bash "${test_command[@]}"
}

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.log "$work"/*/*.log; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -40 "$f" >&2
  done
  exit 1
}

# True while process $1 runs (a child that has ended but is not yet waited for does not).
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1 i
  shift
  for i in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# ---- ClickHouse ----

# ---- ZooKeeper ----

# start_zookeeper: one ZooKeeper server (Debian's package) on a free port with its own data
# directory; sets $zk_port and $zk_pid and waits until it answers.
start_zookeeper() {
  local dir=$work/zk pid
  mkdir -p "$dir/data"
  for _ in 1 2 3 4 5; do
    zk_port=$(free_port)
    printf '%s\n' tickTime=500 initLimit=10 syncLimit=5 "dataDir=$dir/data" \
      "clientPort=$zk_port" clientPortAddress=127.0.0.1 admin.enableServer=false \
      4lw.commands.whitelist=ruok >"$dir/zoo.cfg"
    [ "$(id -u)" -ne 0 ] || chown -R nobody: "$dir"
    "${run_as[@]}" java -Xmx256m -Dzookeeper.log.dir="$dir" \
      -cp /usr/share/java/zookeeper.jar org.apache.zookeeper.server.ZooKeeperServerMain \
      "$dir/zoo.cfg" >>"$dir/server.log" 2>&1 &
    pid=$!
    zk_pid=$pid
    for _ in $(seq 300); do
      # Bounded: whatever else may have taken the port must not hold the probe.
      [ "$(timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf ruok >&3 && cat <&3' _ \
        "$zk_port" 2>/dev/null)" = imok ] && return 0
      alive "$pid" || break
      sleep 0.1
    done
    stop_zookeeper
  done
  fail "ZooKeeper did not start"
}

# stop_zookeeper: stops the ZooKeeper server by its pid.
stop_zookeeper() {
  [ -n "$zk_pid" ] || return 0
  kill -TERM "$zk_pid" 2>/dev/null || true
  wait "$zk_pid" 2>/dev/null || true
  zk_pid=
}

# clickhouse_config NAME [CLUSTER_TCP_PORTS...]: writes the configuration of server NAME on
# fresh ports (or those already in ch_http[NAME] and ch_tcp[NAME]): its HTTP and native ports
# on 127.0.0.1, its own data directory, the users of users.xml (the default user without a password, from 127.0.0.1 only, and "shipper" with the
# password $ch_password when set). With ports given, the cluster "qevdrk_cluster" (the name
# deploy/clickhouse/ uses) has one shard per port. With ch_inter[NAME] set, the replicas of
# its tables fetch parts from it on that port of 127.0.0.1. Files in the server's config.d/
# (see ch_layout) are merged into its configuration.
clickhouse_config() {
  local name=$1 shards="" port
  local dir=$work/ch-$name
  shift
  mkdir -p "$dir/data"
  [ -n "${ch_http[$name]:-}" ] || ch_http[$name]=$(free_port)
  [ -n "${ch_tcp[$name]:-}" ] || ch_tcp[$name]=$(free_port)
  for port in "$@"; do
    shards+="<shard><replica><host>127.0.0.1</host><port>$port</port></replica></shard>"
  done
  [ -z "$shards" ] || shards="<remote_servers><qevdrk_cluster>$shards</qevdrk_cluster></remote_servers>"
  cat >"$dir/config.xml" <<EOF
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><console>1</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>${ch_http[$name]}</http_port>
  <tcp_port>${ch_tcp[$name]}</tcp_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/data/tmp/</tmp_path>
  <user_files_path>$dir/data/user_files/</user_files_path>
  <format_schema_path>$dir/data/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>67108864</mark_cache_size>
  <uncompressed_cache_size>67108864</uncompressed_cache_size>
  <max_concurrent_queries>64</max_concurrent_queries>
  ${ch_inter[$name]:+<interserver_http_host>127.0.0.1</interserver_http_host><interserver_http_port>${ch_inter[$name]}</interserver_http_port>}
  $shards
</yandex>
EOF
  local shipper=""
  if [ -n "${ch_password:-}" ]; then
    shipper="<shipper><password_sha256_hex>$(printf '%s' "$ch_password" | sha256sum | cut -d' ' -f1)</password_sha256_hex>
      <networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></shipper>"
  fi
  cat >"$dir/users.xml" <<EOF
<?xml version="1.0"?>
<yandex>
  <profiles><default></default></profiles>
  <quotas><default></default></quotas>
  <users>
    <default><password></password><networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile><quota>default</quota></default>
    $shipper
  </users>
</yandex>
EOF
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$dir"
}

# ch_layout NAME FILE ARGS...: deploy/clickhouse/FILE into server NAME's config.d/, with the
# hosts, ports and macros of ARGS (tests/ship/ch_layout.py).
ch_layout() {
  local name=$1 file=$2
  shift 2
  mkdir -p "$work/ch-$name/config.d"
  python3 "$src/tests/ship/ch_layout.py" "$src/deploy/clickhouse/$file" \
    "$work/ch-$name/config.d/$file" "$@" || fail "cannot lay out $file for $name"
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$work/ch-$name/config.d"
}

# start_replicated NAME...: ZooKeeper and the ClickHouse servers NAME... of
# deploy/clickhouse/replicated.xml, names beginning with "b" in shard 02 and the others in
# shard 01, each on free ports; their tables are the caller's.
start_replicated() {
  local name shard replicas=()
  start_zookeeper
  for name in "$@"; do
    ch_http[$name]=$(free_port) ch_tcp[$name]=$(free_port) ch_inter[$name]=$(free_port)
    replicas+=(--replica "127.0.0.1:${ch_tcp[$name]}")
  done
  for name in "$@"; do
    shard=01
    [[ $name == b* ]] && shard=02
    clickhouse_config "$name"
    ch_layout "$name" replicated.xml --zookeeper "127.0.0.1:$zk_port" "${replicas[@]}"
    ch_layout "$name" macros.xml --macro "shard=$shard" --macro "replica=$name"
  done
  start_clickhouse "$@"
}

ch_up() { [ "$(curl -s "http://127.0.0.1:${ch_http[$1]}/ping" 2>/dev/null)" = "Ok." ]; }

# start_clickhouse NAME...: starts the servers NAME... at once on their configurations and
# waits for each one's /ping.
start_clickhouse() {
  local name pid i
  for name in "$@"; do
    "${run_as[@]}" /usr/sbin/clickhouse-server --config-file="$work/ch-$name/config.xml" \
      >>"$work/ch-$name/server.log" 2>&1 &
    ch_pid[$name]=$!
  done
  for name in "$@"; do
    pid=${ch_pid[$name]}
    for i in $(seq 600); do
      ch_up "$name" && continue 2
      alive "$pid" || break
      sleep 0.1
    done
    grep -q 'Address already in use' "$work/ch-$name/server.log" && start_over_on_other_ports
    fail "ClickHouse $name did not start"
  done
}

# stop_clickhouse NAME: stops server NAME by its pid and waits for it to end.
stop_clickhouse() {
  local name=$1 pid=${ch_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 300); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "ch_pid[$name]"
}

# ch NAME SQL: runs SQL on server NAME as the default user and prints the answer.
ch() {
  curl -sS --fail-with-body "http://127.0.0.1:${ch_http[$1]}/" --data-binary "$2" ||
    fail "ClickHouse $1: $2"
}

# ch_script NAME FILE: runs the statements of FILE (separated by ";" at a line's end, "--"
# comments) on server NAME.
ch_script() {
  local statement
  while IFS= read -r -d ';' statement; do
    [ -n "${statement//[[:space:]]/}" ] && ch "$1" "$statement" >/dev/null
  done < <(sed 's/--.*//' "$2")
  return 0
}

# The URL that inserts into TABLE of server NAME, as given to ship: as deploy/clickhouse/ has
# it, members without a column are skipped.
insert_url() {
  local name=$1 table=$2 extra=${3:-}
  echo "http://127.0.0.1:${ch_http[$name]}/?query=INSERT%20INTO%20$table%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1$extra"
}

# ---- panel roots and the CGI path ----

# make_panel DIR: a panel root with one token of level 2; prints the token.
make_panel() {
  local root=$1
  mkdir -p "$root/etc" "$root/var"
  local user=()
  [ "$(id -u)" -ne 0 ] || user=(--user nobody)
  "$token_tool" --root "$root" "${user[@]}" add 2 ship-test 2>/dev/null
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$root/etc" "$root/var"
}

# start_lighttpd ROOT: lighttpd with the CGI path for ROOT on a free port; sets $web_port.
web_port=
start_lighttpd() {
  local root=$1 state=$1.web pid
  mkdir -p "$state/www"
  touch "$state/error.log"
  [ "$(id -u)" -ne 0 ] || chown -R nobody: "$state"
  for _ in $(seq 20); do
    web_port=$(free_port)
    QEVDRK_PORT=$web_port QEVDRK_RUNNER=$runner QEVDRK_ROOT=$root QEVDRK_PLUGIN=$plugin \
      QEVDRK_USER=$([ "$(id -u)" -eq 0 ] && echo nobody) QEVDRK_DOCROOT=$state/www \
      QEVDRK_ERRORLOG=$state/error.log \
      lighttpd -D -f "$src/deploy/lighttpd.conf" 2>>"$state/error.log" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      alive "$pid" || break
      if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/")" != 000 ]; then
        sleep 0.1
        alive "$pid" && return 0
        break
      fi
      sleep 0.05
    done
  done
  fail "lighttpd did not start"
}

# load PORT TOKEN CLIENT COUNT ACKED: posts COUNT metrics {"client":CLIENT,"seq":N,...} one
# request each and appends "CLIENT<TAB>N" to ACKED for every success reply. Each metric also
# has the members that deploy/clickhouse/'s tables key on: "id" ("CLIENT-N"), "name", "host"
# and "time".
load() {
  local port=$1 tok=$2 client=$3 count=$4 acked=$5 n reply pad
  pad=$(head -c 600 /dev/zero | tr '\0' p)
  for n in $(seq "$count"); do
    reply=$(curl -s --max-time 30 -H "Authorization: Bearer $tok" \
      --data "{\"client\":$client,\"seq\":$n,\"id\":\"$client-$n\",\"name\":\"load\",\"host\":\"panel-$client\",\"time\":\"2026-12-22 13:31:10\",\"value\":$n,\"pad\":\"$pad\"}" \
      "http://127.0.0.1:$port/metric" || true)
    [ "$reply" = '{"status":"success"}' ] && printf '%s\t%s\n' "$client" "$n" >>"$acked"
  done
  return 0
}

# ---- the shipper ----

# ship ROOT ARGS...: runs qevdrk-spool ship in the foreground, as the CGI's user; standard
# error goes to ROOT.ship.log. Prints nothing; answers its exit status.
ship() {
  local root=$1
  shift
  "${run_as[@]}" "$spool_tool" ship "$@" "$root" 2>>"$root.ship.log"
}

# ship_follow ROOT ARGS...: starts `ship --follow` in the background; sets $ship_pid.
ship_pid=
ship_follow() {
  local root=$1
  shift
  "${run_as[@]}" "$spool_tool" ship --follow "$@" "$root" 2>>"$root.ship.log" &
  ship_pid=$!
  pids+=("$ship_pid")
}

# stop_ship PID: SIGTERM, then waits; fails unless it exits 0 within 60 s.
stop_ship() {
  local pid=$1 status=0
  kill -TERM "$pid"
  for _ in $(seq 600); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && fail "the shipper did not stop"
  reap "$pid" || status=$?
  [ "$status" = 0 ] || fail "the shipper exited with $status after SIGTERM"
}

rotated_left() { find "$1/var/qevdrk_metric" -maxdepth 1 -name 'metric_[0-9]*' | wc -l; }
no_rotated_left() { [ "$(rotated_left "$1")" = 0 ]; }
