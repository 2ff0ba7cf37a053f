#!/usr/bin/env bash
# The Debian package on this machine: builds it (scripts/deb.sh), runs lintian, compares its
# contents with docs/install.md, installs it with apt-get (twice: the maintainer scripts must
# be idempotent), checks the user, the group and the panel root, serves POST /metric with the
# installed runner behind nginx (a configuration made from the installed nginx.conf, on a free
# port of 127.0.0.1) and fcgiwrap as user qevdrk, starts the fast mode as its installed unit
# says (unit_start below) and serves through it behind nginx as www-data, uses qevdrk-token and
# qevdrk-spool from PATH, then removes the package (tokens and spool stay) and purges it
# (/var/lib/qevdrk goes).
#   package_test.sh SOURCE_DIR BUILD_DIR
# Needs root. Exits 77 (skipped) when not root, when a qevdrk package is installed, or when
# /var/lib/qevdrk exists (someone's panel root). On any exit it stops what it started, purges
# the package and removes the user and group qevdrk when it made them.
set -euo pipefail
src=$1 build=$2

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installs a package system-wide: needs root"

# One such test at a time on the machine, also from other checkouts.
mkdir -p /run/lock
exec 9>/run/lock/qevdrk-package-test.lock
flock -w 600 9 || skip "another package test holds /run/lock/qevdrk-package-test.lock"
if dpkg-query -W -f='${Status}' qevdrk 2>/dev/null | grep -qv 'not-installed'; then
  skip "a qevdrk package is installed on this machine; the test would replace it"
fi
[ ! -e /var/lib/qevdrk ] || skip "/var/lib/qevdrk exists (a panel root of make serve?); the test would delete it"

panel=/var/lib/qevdrk/panel
work=$(mktemp -d /tmp/qevdrk-package.XXXXXX)
chmod 755 "$work"
state=$work/state
had_user=$(id qevdrk >/dev/null 2>&1 && echo yes || echo no)
had_group=$(getent group qevdrk >/dev/null && echo yes || echo no)
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)
failed=1

source "$src/tests/support/servers.sh"
runtime_made=
cleanup() {
  stop_servers
  [ -z "$runtime_made" ] || rm -rf "$runtime_made"
  if dpkg-query -W -f='${Status}' qevdrk 2>/dev/null | grep -qv 'not-installed'; then
    "${apt_get[@]}" purge qevdrk >/dev/null 2>&1 || dpkg --purge qevdrk >/dev/null 2>&1 || true
  fi
  rm -rf /var/lib/qevdrk
  if [ "$had_user" = no ] && id qevdrk >/dev/null 2>&1; then userdel qevdrk 2>/dev/null || true; fi
  if [ "$had_group" = no ] && getent group qevdrk >/dev/null; then groupdel qevdrk 2>/dev/null || true; fi
  if [ "$failed" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  cat "$state"/*.log >&2 2>/dev/null || true
  exit 1
}
# expect_dir PATH MODE OWNER: PATH is a directory with that mode and owner:group.
expect_dir() {
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>/dev/null) || fail "$1 is missing"
  [ -d "$1" ] && [ "$got" = "$2 $3" ] || fail "$1 is '$got', wanted a directory '$2 $3'"
}
# expect_tree WHEN: every path below /var/lib/qevdrk with its type, mode and owner, against
# the lines on standard input ("PATH TYPE MODE OWNER:GROUP", PATH relative to /var/lib/qevdrk).
expect_tree() {
  local want got
  want=$(LC_ALL=C sort)
  got=$(find /var/lib/qevdrk -mindepth 1 -printf '%P %y %m %u:%g\n' | LC_ALL=C sort)
  [ "$want" = "$got" ] || fail "$1: the tree below /var/lib/qevdrk is not as docs/security.md says:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
}
# The panel root as the package makes it, before anything ran in it.
fresh_tree() {
  expect_tree "$1" <<'TREE'
panel d 755 root:root
panel/etc d 755 root:root
panel/etc/qevdrk_tokens f 640 root:qevdrk
panel/var d 750 qevdrk:qevdrk
panel/var/log d 750 qevdrk:qevdrk
panel/var/qevdrk_metric d 750 qevdrk:qevdrk
panel/var/qevdrk_metric/metric.lock f 600 qevdrk:qevdrk
panel/var/qevdrk_rejected d 750 qevdrk:qevdrk
panel/var/qevdrk_ship d 750 qevdrk:qevdrk
textfile d 755 qevdrk:qevdrk
textfile/qevdrk.prom f 644 qevdrk:qevdrk
textfile/qevdrk_ship.prom f 644 qevdrk:qevdrk
TREE
}
installed_status() { dpkg-query -W -f='${Status}' qevdrk 2>/dev/null || echo "unknown"; }

# The package, built with a parallelism that leaves room for the tests running beside it.
echo "== make deb"
deb=$(CMAKE_BUILD_PARALLEL_LEVEL=4 BUILD=$build OUT=$work "$src/scripts/deb.sh" 2>"$work/deb.log" | tail -1) ||
  { cat "$work/deb.log" >&2; fail "scripts/deb.sh failed"; }
[ -f "$deb" ] || fail "scripts/deb.sh made no package"
case ${deb##*/} in
  qevdrk_*_"$(dpkg --print-architecture)".deb) ;;
  *) fail "the package is named ${deb##*/}" ;;
esac

echo "== lintian"
# As root lintian adds a line that it does not like root; its verdict is the same.
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian reports errors or warnings:"$'\n'"$lint"

echo "== contents against docs/install.md"
documented() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside && NF { print $1 }' "$src/docs/install.md"
}
want=$({
  # The settings file's copy is the conffile /etc/default/qevdrk in the package (a
  # package-files line).
  documented installed-files | grep -vx 'share/qevdrk/default/qevdrk' |
    sed -E 's|^lib/systemd/|/lib/systemd/|; t; s|^|/usr/|; s|^(/usr/share/man/.*)$|\1.gz|'
  documented package-files
} | LC_ALL=C sort)
got=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /[^/]$/p' | LC_ALL=C sort)
[ "$want" = "$got" ] || fail "the package's files are not the ones docs/install.md lists:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
dpkg-deb -f "$deb" Depends | grep -q 'libjsoncpp' || fail "Depends lacks the libraries: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Description | sed -n 2p | grep -q 'Purging this package deletes /var/lib/qevdrk' ||
  fail "the description does not start with what purging deletes"

echo "== apt-get install"
"${apt_get[@]}" install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
[ "$(installed_status)" = "install ok installed" ] || fail "qevdrk is $(installed_status)"
"${apt_get[@]}" install --reinstall --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "installing the package a second time failed"; }

id qevdrk >/dev/null 2>&1 || fail "no user qevdrk"
[ "$(id -gn qevdrk)" = qevdrk ] || fail "the user qevdrk's group is $(id -gn qevdrk)"
[ "$(id -u qevdrk)" -lt 1000 ] || fail "qevdrk is no system user (uid $(id -u qevdrk))"
expect_dir /var/lib/qevdrk 755 root:root
fresh_tree "installed"
# node_exporter's directory (prometheus-node-exporter is a test dependency) stays root's, with
# the package's link to the series in qevdrk's own directory.
node_textfile=/var/lib/prometheus/node-exporter
if [ -d "$node_textfile" ]; then
  for name in qevdrk.prom qevdrk_ship.prom; do
    [ "$(readlink "$node_textfile/$name")" = "/var/lib/qevdrk/textfile/$name" ] ||
      fail "no link to $name in $node_textfile"
  done
  ! runuser -u qevdrk -- test -w "$node_textfile" || fail "user qevdrk may write $node_textfile"
fi
# Every file and directory the package installed is root's and writable by root alone, with
# no set-id bit.
while IFS= read -r path; do
  # A link's own mode says nothing (/lib on a merged /usr is one).
  [ -e "$path" ] && [ ! -L "$path" ] || continue
  got=$(stat -c '%a %U:%G' "$path")
  case $got in
    [0-7][0-7][0-7]" root:root") ;;
    *) fail "$path is '$got', wanted root:root and no set-id bit" ;;
  esac
  mode=$(stat -c '%a' "$path")
  [ $((8#$mode & 8#022)) = 0 ] || fail "$path is '$got': group or others may write it"
done < <(dpkg -L qevdrk | grep '^/usr\|^/lib')

echo "== the settings file /etc/default/qevdrk, a conffile"
dpkg-query -W -f='${Conffiles}\n' qevdrk | grep -q '^ /etc/default/qevdrk [0-9a-f]\{32\}$' ||
  fail "/etc/default/qevdrk is no conffile: $(dpkg-query -W -f='${Conffiles}' qevdrk)"
[ "$(grep -E '^[A-Z_]+=' /etc/default/qevdrk)" = QEVDRK_LOG_LEVEL=4 ] ||
  fail "/etc/default/qevdrk sets other than QEVDRK_LOG_LEVEL=4: $(grep -E '^[A-Z_]+=' /etc/default/qevdrk)"
for unit in /lib/systemd/system/qevdrk-*.service; do
  grep -qx 'EnvironmentFile=-/etc/default/qevdrk' "$unit" || fail "${unit##*/} does not read /etc/default/qevdrk"
done

echo "== the plug-in's user cannot replace the token file"
as_qevdrk=(setpriv --reuid=qevdrk --regid=qevdrk --init-groups)
"${as_qevdrk[@]}" sh -c "cd '$panel/etc' && mv qevdrk_tokens .t" 2>/dev/null &&
  fail "qevdrk moved the token file aside"
"${as_qevdrk[@]}" sh -c "cd '$panel/etc' && ln -s /dev/null x" 2>/dev/null &&
  fail "qevdrk made a link in etc/"
"${as_qevdrk[@]}" cat "$panel/etc/qevdrk_tokens" >/dev/null || fail "qevdrk cannot read the token file"

echo "== an upgrade gives etc/ and the token file of an older version's layout to root"
chown qevdrk:qevdrk "$panel/etc" "$panel/etc/qevdrk_tokens"
chmod 0750 "$panel/etc"
chmod 0600 "$panel/etc/qevdrk_tokens"
"${apt_get[@]}" install --reinstall --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "installing the package over the older layout failed"; }
fresh_tree "over the older layout"
# An operator's choice stays: a token file of the plug-in's user, mode 0600, in root's etc/.
chown qevdrk:qevdrk "$panel/etc/qevdrk_tokens"
chmod 0600 "$panel/etc/qevdrk_tokens"
"${apt_get[@]}" install --reinstall --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "installing the package a third time failed"; }
[ "$(stat -c '%a %U:%G' "$panel/etc/qevdrk_tokens")" = "600 qevdrk:qevdrk" ] ||
  fail "the operator's token file became $(stat -c '%a %U:%G' "$panel/etc/qevdrk_tokens")"
chown root:qevdrk "$panel/etc/qevdrk_tokens"
chmod 0640 "$panel/etc/qevdrk_tokens"

echo "== the tools from PATH"
[ "$(command -v qevdrk-token)" = /usr/bin/qevdrk-token ] || fail "qevdrk-token is not /usr/bin/qevdrk-token"
[ "$(command -v qevdrk-spool)" = /usr/bin/qevdrk-spool ] || fail "qevdrk-spool is not /usr/bin/qevdrk-spool"
man -w qevdrk-spool >/dev/null 2>&1 || fail "man finds no qevdrk-spool page"
token=$(qevdrk-token --root "$panel" add 2 package-test 2>/dev/null) || fail "qevdrk-token add failed"
expect_tree "after qevdrk-token add" <<'TREE'
panel d 755 root:root
panel/etc d 755 root:root
panel/etc/qevdrk_tokens f 640 root:qevdrk
panel/etc/qevdrk_tokens.lock f 600 root:root
panel/var d 750 qevdrk:qevdrk
panel/var/log d 750 qevdrk:qevdrk
panel/var/qevdrk_metric d 750 qevdrk:qevdrk
panel/var/qevdrk_metric/metric.lock f 600 qevdrk:qevdrk
panel/var/qevdrk_rejected d 750 qevdrk:qevdrk
panel/var/qevdrk_ship d 750 qevdrk:qevdrk
textfile d 755 qevdrk:qevdrk
textfile/qevdrk.prom f 644 qevdrk:qevdrk
textfile/qevdrk_ship.prom f 644 qevdrk:qevdrk
TREE
qevdrk-token --root "$panel" list | grep -q '^package-test ' || fail "qevdrk-token list lacks the token"

echo "== installed units"
out=$(timeout 60 systemd-analyze --man=no verify /lib/systemd/system/qevdrk-*.service \
  /lib/systemd/system/qevdrk-*.timer 2>&1) && [ -z "$out" ] || fail "systemd-analyze verify: $out"

echo "== serve POST /metric"
# The installed nginx.conf, filled in as docs/running.md shows, with the package's runner and
# panel root; fcgiwrap runs the CGI as qevdrk, as the docs have the operator run it.
mkdir -p "$state/www"
chown qevdrk:qevdrk "$state"
port=
for _ in $(seq 20); do
  port=$(free_port)
  rm -f "$state/fcgiwrap.sock"
  setsid "${as_qevdrk[@]}" fcgiwrap -c 2 -s "unix:$state/fcgiwrap.sock" 2>>"$state/fcgiwrap.log" &
  groups+=("$!")
  sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|qevdrk qevdrk|g" \
    -e "s|@SOCKET@|$state/fcgiwrap.sock|g; s|@RUNNER@|/usr/lib/qevdrk/qevdrk-cgi|g" \
    -e "s|@ROOT@|$panel|g; s|@PLUGIN@||g" /usr/share/qevdrk/nginx.conf >"$state/nginx.conf"
  nginx -c "$state/nginx.conf" -g 'daemon off;' 2>>"$state/nginx.log" &
  pid=$!
  pids+=("$pid")
  up=no
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ]; then
      sleep 0.1
      kill -0 "$pid" 2>/dev/null && up=yes
      break
    fi
    sleep 0.05
  done
  [ "$up" = yes ] && break
  stop_servers
done
[ "$up" = yes ] || fail "nginx did not start"

reply=$(curl -s --max-time 30 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary '{"event":"package-test","n":1}' "http://127.0.0.1:$port/metric")
[ "$reply" = '{"status":"success"}' ] || fail "POST /metric answered '$reply'"
refused=$(curl -s --max-time 30 -H "Authorization: Bearer wrong" --data-binary '{"n":2}' \
  "http://127.0.0.1:$port/metric")
case $refused in *'<error>'*) ;; *) fail "a wrong token got '$refused'" ;; esac
stop_servers

spool=$panel/var/qevdrk_metric/metric.tmp
grep -qx '{"event":"package-test","ip":"127.0.0.1","n":1}' "$spool" ||
  fail "the spool file lacks the metric: $(cat "$spool" 2>&1)"
[ "$(grep -c -v '^#METRIC_HEADER:' "$spool")" = 1 ] || fail "the refused metric was stored"
[ "$(stat -c '%a %U:%G' "$spool")" = "640 qevdrk:qevdrk" ] ||
  fail "the spool file is $(stat -c '%a %U:%G' "$spool"), wanted 640 qevdrk:qevdrk"
[ -f "$panel/var/log/metric_cgi.log" ] || fail "the plug-in wrote no log"

# Their verdicts (the spool is sound; nothing was due, or it was sealed) are their exit status.
"${as_qevdrk[@]}" qevdrk-spool check "$panel" >"$work/check.out" 2>&1 ||
  fail "qevdrk-spool check: $(cat "$work/check.out")"
"${as_qevdrk[@]}" qevdrk-spool seal "$panel" >"$work/seal.out" 2>&1 ||
  fail "qevdrk-spool seal: $(cat "$work/seal.out")"
grep -qx "var/qevdrk_metric/metric.lock: the spool lock" "$work/check.out" ||
  fail "check does not list the spool lock: $(cat "$work/check.out")"
expect_tree "after serving" <<'TREE'
panel d 755 root:root
panel/etc d 755 root:root
panel/etc/qevdrk_tokens f 640 root:qevdrk
panel/etc/qevdrk_tokens.lock f 600 root:root
panel/var d 750 qevdrk:qevdrk
panel/var/log d 750 qevdrk:qevdrk
panel/var/log/metric_cgi.log f 640 qevdrk:qevdrk
panel/var/qevdrk_metric d 750 qevdrk:qevdrk
panel/var/qevdrk_metric/metric.lock f 600 qevdrk:qevdrk
panel/var/qevdrk_metric/metric.tmp f 640 qevdrk:qevdrk
panel/var/qevdrk_rejected d 750 qevdrk:qevdrk
panel/var/qevdrk_ship d 750 qevdrk:qevdrk
textfile d 755 qevdrk:qevdrk
textfile/qevdrk.prom f 644 qevdrk:qevdrk
textfile/qevdrk_ship.prom f 644 qevdrk:qevdrk
TREE

echo "== the fast mode's unit: its service starts and serves, its socket for www-data only"
# The machine's init need not be systemd, so the unit's service is started here as systemd
# would start it, from the unit's own lines: its RuntimeDirectory (owner root, or User=, and
# Group=, with its mode), User= and Group=, Environment=, UMask=, CapabilityBoundingSet=,
# NoNewPrivileges= and MemoryDenyWriteExecute= (the kernel's own, PR_SET_MDWE, as systemd uses
# it where the kernel has it), then ExecStart=. Not reproduced: the mount namespace
# (ProtectSystem=, PrivateTmp=, ...), the network namespace and the system call filter.
unit=/lib/systemd/system/qevdrk-fcgi.service
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
runtime=/run/$(unit_value RuntimeDirectory)
[ "$runtime" != /run/ ] && [ ! -e "$runtime" ] || fail "$runtime exists before the unit starts"
unit_user=$(unit_value User)
unit_group=$(unit_value Group)
runtime_made=$runtime
install -d -o "${unit_user:-root}" -g "${unit_group:-root}" -m "$(unit_value RuntimeDirectoryMode)" "$runtime"
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit")
# Then its EnvironmentFile=, whose settings override Environment= lines: the package's
# /etc/default/qevdrk, its NAME=value lines (the others are comments).
[ "$(unit_value EnvironmentFile)" = -/etc/default/qevdrk ] ||
  fail "the fast mode's unit reads no /etc/default/qevdrk: $(unit_value EnvironmentFile)"
mapfile -t -O "${#unit_env[@]}" unit_env < <(grep -E '^[A-Z_]+=' /etc/default/qevdrk)
caps=$(unit_value CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed -E 's/cap_/+/g; s/ +/,/g')
as_unit=(setpriv ${unit_user:+--reuid="$unit_user"} ${unit_group:+--regid="$unit_group"} --clear-groups
  --bounding-set "-all${caps:+,$caps}" --inh-caps=-all)
[ "$(unit_value NoNewPrivileges)" = yes ] && as_unit+=(--no-new-privs)
mdwe=()
if [ "$(unit_value MemoryDenyWriteExecute)" = yes ]; then
  # PR_SET_MDWE (65), PR_MDWE_REFUSE_EXEC_GAIN (1): kept by the children and across execve.
  mdwe=(/usr/bin/python3 -c 'import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(65, 1, 0, 0, 0) != 0: sys.exit("prctl(PR_SET_MDWE): " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])')
fi
(
  umask "$(unit_value UMask)"
  exec env -i PATH=/usr/bin:/bin "${unit_env[@]}" "${mdwe[@]}" "${as_unit[@]}" $(unit_value ExecStart)
) 2>>"$state/fcgi.log" &
fcgi_pid=$!
pids+=("$fcgi_pid")
socket=$(sed -n 's/^QEVDRK_SOCKET=//p' <<<"$(printf '%s\n' "${unit_env[@]}")")
for _ in $(seq 200); do
  [ -S "$socket" ] && grep -q 'serving' "$state/fcgi.log" && break
  kill -0 "$fcgi_pid" 2>/dev/null || fail "the unit's service ended: $(cat "$state/fcgi.log")"
  sleep 0.05
done
[ -S "$socket" ] || fail "the unit's service made no socket $socket"
[ "$(stat -c '%a %U:%G' "$runtime")" = "750 root:www-data" ] ||
  fail "$runtime is $(stat -c '%a %U:%G' "$runtime"), wanted 750 root:www-data"
[ "$(stat -c '%a %U:%G' "$socket")" = "660 qevdrk:www-data" ] ||
  fail "$socket is $(stat -c '%a %U:%G' "$socket"), wanted 660 qevdrk:www-data"
for pid in "$fcgi_pid" $(pgrep -P "$fcgi_pid"); do
  [ "$(stat -c %U "/proc/$pid")" = qevdrk ] || fail "process $pid of the unit runs as $(stat -c %U "/proc/$pid")"
done
# connects USER GROUP: whether a process of USER in GROUP alone can connect to the socket.
connects() {
  setpriv --reuid="$1" --regid="$2" --clear-groups /usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
try: s.connect(sys.argv[1])
except OSError: sys.exit(1)' "$socket"
}
connects nobody www-data || fail "a member of www-data cannot connect to $socket"
! connects nobody qevdrk || fail "a member of qevdrk (a reader) can connect to $socket"
for _ in $(seq 20); do
  port=$(free_port)
  sed -e "s|@PORT@|$port|g; s|@STATE@|$state|g; s|@USER@|www-data www-data|g" \
    -e "s|@SOCKET@|$socket|g; s|@WORKERS@|1|g" /usr/share/qevdrk/nginx-fast.conf >"$state/nginx-fast.conf"
  nginx -c "$state/nginx-fast.conf" -g 'daemon off;' 2>>"$state/nginx.log" &
  pid=$!
  up=no
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ]; then
      sleep 0.1
      kill -0 "$pid" 2>/dev/null && up=yes
      break
    fi
    sleep 0.05
  done
  [ "$up" = yes ] && break
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[ "$up" = yes ] || fail "nginx for the fast mode did not start"
pids+=("$pid")
reply=$(curl -s --max-time 30 -H "Authorization: Bearer $token" \
  --data-binary '{"event":"package-test-fast","n":3}' "http://127.0.0.1:$port/metric")
[ "$reply" = '{"status":"success"}' ] || fail "POST /metric through the unit's service answered '$reply'"
grep -qx '{"event":"package-test-fast","ip":"127.0.0.1","n":3}' "$spool" ||
  fail "the spool file lacks the fast mode's metric"
kill -TERM "$fcgi_pid"
status=0
wait "$fcgi_pid" || status=$?
[ "$status" = 0 ] || fail "the unit's service exited with $status on SIGTERM: $(cat "$state/fcgi.log")"
stop_servers
rm -rf "$runtime"

# Both paths logged at the installed level, 4 (warnings and repairs): the CGI path's from
# nginx.conf, the fast mode's from /etc/default/qevdrk.
verbose=$(awk '$6 > 4' "$panel/var/log/metric_cgi.log")
[ -z "$verbose" ] || fail "the plug-in logged above level 4:"$'\n'"$verbose"

echo "== the shipper from PATH as qevdrk takes a rotated file to a store"
store=$work/store
mkdir -p "$store"
python3 "$src/tests/ship/fake_store.py" "$store" 2>"$store/server.log" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$store/port" ] && break; sleep 0.1; done
# A rotated file of the plug-in's user; the spool file is not due and stays for the test below.
"${as_qevdrk[@]}" sh -c 'printf "%s\n" "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000" \
  "{\"event\":\"shipped\",\"ip\":\"127.0.0.1\"}" >"$1"' _ "$panel/var/qevdrk_metric/metric_100"
"${as_qevdrk[@]}" qevdrk-spool ship "http://127.0.0.1:$(cat "$store/port")/" "$panel" \
  2>"$work/ship.log" || fail "qevdrk-spool ship: $(cat "$work/ship.log")"
grep -qx '{"event":"shipped","ip":"127.0.0.1"}' "$store/req-1.body" ||
  fail "the store got: $(cat "$store/req-1.body" 2>&1)"
[ ! -e "$panel/var/qevdrk_metric/metric_100" ] || fail "the shipped file stays"
[ "$(stat -c '%a %U:%G' "$panel/var/qevdrk_ship/state.json")" = "640 qevdrk:qevdrk" ] ||
  fail "the shipper's state is $(stat -c '%a %U:%G' "$panel/var/qevdrk_ship/state.json" 2>&1)"
stop_servers

echo "== units enabled by hand and by deb-systemd-helper"
# unit_links: every link below /etc/systemd/system named as a unit of the package or pointing
# to one; deb-systemd-helper's records of the package's units.
unit_links() {
  find /etc/systemd/system -type l \( -name 'qevdrk-*' -o -lname '*/qevdrk-*' \) 2>/dev/null | LC_ALL=C sort
}
helper_state() { find /var/lib/systemd/deb-systemd-helper-enabled -name '*qevdrk-*' 2>/dev/null | LC_ALL=C sort; }
[ -z "$(unit_links)" ] || fail "links to the package's units before any was enabled: $(unit_links)"
systemctl enable qevdrk-seal.timer qevdrk-fcgi.service >"$work/enable.log" 2>&1 ||
  fail "systemctl enable: $(cat "$work/enable.log")"
# As a maintainer script of the package would call it (it refuses to run otherwise).
DPKG_MAINTSCRIPT_PACKAGE=qevdrk DPKG_MAINTSCRIPT_NAME=postinst \
  deb-systemd-helper enable qevdrk-ship.service >"$work/enable.log" 2>&1 ||
  fail "deb-systemd-helper enable: $(cat "$work/enable.log")"
for link in timers.target.wants/qevdrk-seal.timer multi-user.target.wants/qevdrk-fcgi.service \
  multi-user.target.wants/qevdrk-ship.service; do
  [ -L "/etc/systemd/system/$link" ] || fail "enabling made no link $link: $(unit_links)"
done
[ -n "$(helper_state)" ] || fail "deb-systemd-helper recorded nothing"
enabled_links=$(unit_links)

echo "== apt-get remove: the tokens and the spool stay"
"${apt_get[@]}" remove qevdrk >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
[ "$(installed_status)" = "deinstall ok config-files" ] || fail "after remove qevdrk is $(installed_status)"
[ ! -e /usr/bin/qevdrk-token ] && [ ! -e /usr/lib/qevdrk ] && [ ! -e /usr/share/qevdrk ] ||
  fail "files of the package are left after remove"
grep -q ' 2 package-test$' "$panel/etc/qevdrk_tokens" || fail "remove lost the token file"
grep -q 'package-test' "$spool" || fail "remove lost the spool"
id qevdrk >/dev/null 2>&1 || fail "remove deleted the user qevdrk"
# The operator's choice of units stays for a reinstall, as with every Debian package.
[ "$(unit_links)" = "$enabled_links" ] || fail "remove changed the units' links: $(unit_links)"

echo "== apt-get purge: /var/lib/qevdrk goes, the user stays"
"${apt_get[@]}" purge qevdrk >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
[ "$(installed_status)" = "unknown" ] || [ "$(installed_status)" = "unknown ok not-installed" ] ||
  fail "after purge qevdrk is $(installed_status)"
[ ! -e /var/lib/qevdrk ] || fail "purge left /var/lib/qevdrk"
for name in qevdrk.prom qevdrk_ship.prom; do
  [ ! -L "$node_textfile/$name" ] || fail "purge left the link to $name in $node_textfile"
done
id qevdrk >/dev/null 2>&1 || fail "purge deleted the user qevdrk, which docs/install.md says stays"
[ -z "$(unit_links)" ] || fail "purge left links to the package's units:"$'\n'"$(unit_links)"
[ -z "$(helper_state)" ] || fail "purge left deb-systemd-helper's records: $(helper_state)"
[ ! -e /etc/default/qevdrk ] || fail "purge left /etc/default/qevdrk"

failed=0
echo "the package builds, passes lintian, installs, serves, removes and purges as docs/install.md says"
