#!/usr/bin/env bash
# The fast mode's system calls against its unit's filter: qevdrk-fcgi runs under strace with
# the real plug-in, serves a plain and a gzip body (the plug-in loads zlib for it), takes a
# SIGHUP and a SIGTERM, and every system call that any of its processes made must be one that
# deploy/qevdrk-fcgi.service's SystemCallFilter= lines allow (the groups as this machine's
# systemd-analyze expands them). The machine's init need not be systemd, and the package test
# starts the unit without the filter, so this is where the filter meets the code.
#   syscalls_test.sh SOURCE_DIR FAST_RUNNER PLUGIN TOKEN_TOOL
set -euo pipefail
src=$1 runner=$2 plugin=$3 token_tool=$4
command -v strace >/dev/null || { echo "FAIL: no strace (scripts/deps.sh test)" >&2; exit 1; }
work=$(mktemp -d /tmp/qevdrk-syscalls.XXXXXX)
strace_pid= fast_pid=
cleanup() {
  [ -z "$fast_pid" ] || kill -TERM "$fast_pid" 2>/dev/null || true
  [ -z "$strace_pid" ] || wait "$strace_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$work/fcgi.log" >&2 2>/dev/null || true
  exit 1
}
chmod 755 "$work"
mkdir -p "$work/panel/etc" "$work/panel/var" "$work/bin"
cp "$runner" "$plugin" "$work/bin/"
as_user=
if [ "$(id -u)" -eq 0 ]; then
  as_user=nobody
  chown -R nobody: "$work/panel/etc" "$work/panel/var"
  chown nobody: "$work"
fi
token=$("$token_tool" --root "$work/panel" ${as_user:+--user "$as_user"} add 2 syscalls 2>/dev/null)

# The allowed set: each group expanded, the filter's lines in order (a "~" line takes away).
expand() { # expand NAME: the system calls of a group, or the name itself
  if [ "${1#@}" = "$1" ]; then
    echo "$1"
    return
  fi
  local name
  for name in $(systemd-analyze syscall-filter "$1" | sed -e 1d -e 's/#.*//'); do expand "$name"; done
}
unit=$src/deploy/qevdrk-fcgi.service
: >"$work/allowed"
while read -r line; do
  if [ "${line#\~}" != "$line" ]; then
    for group in ${line#\~}; do expand "$group"; done | sort -u >"$work/denied"
    comm -23 "$work/allowed" "$work/denied" >"$work/allowed.new"
  else
    { cat "$work/allowed"; for group in $line; do expand "$group"; done; } | sort -u >"$work/allowed.new"
  fi
  mv "$work/allowed.new" "$work/allowed"
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s "$work/allowed" ] || fail "no SystemCallFilter= in $unit"

socket=$work/fcgi.sock
QEVDRK_SOCKET=$socket QEVDRK_ROOT=$work/panel QEVDRK_USER=$as_user QEVDRK_WORKERS=2 \
  strace -f -qq -o "$work/trace" "$work/bin/qevdrk-fcgi" 2>"$work/fcgi.log" &
strace_pid=$!
for _ in $(seq 200); do
  [ -S "$socket" ] && grep -q serving "$work/fcgi.log" && break
  kill -0 "$strace_pid" 2>/dev/null || fail "the runner ended"
  sleep 0.05
done
[ -S "$socket" ] || fail "no socket"
# The runner is strace's child; the signals go to it.
fast_pid=$(pgrep -o -P "$strace_pid")
[ -n "$fast_pid" ] || fail "no runner under strace"

# One request over FastCGI; its reply on standard output.
request() { # request BODY_FILE [CONTENT_ENCODING]
  /usr/bin/python3 - "$socket" "$token" "$@" <<'PY'
import socket, struct, sys
path, token, body_file = sys.argv[1:4]
coding = sys.argv[4] if len(sys.argv) > 4 else ""
body = open(body_file, "rb").read()
def record(kind, content):
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), 0) + content
def pair(name, value):
    n, v = name.encode(), value.encode()
    return bytes([len(n)]) + (bytes([len(v)]) if len(v) < 128 else struct.pack(">I", len(v) | 0x80000000)) + n + v
params = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
          "HTTP_AUTHORIZATION": "Bearer " + token}
if coding:
    params["HTTP_CONTENT_ENCODING"] = coding
stream = b"".join(pair(k, v) for k, v in params.items())
s = socket.socket(socket.AF_UNIX)
s.connect(path)
s.sendall(record(1, struct.pack(">HB5x", 1, 0)) + record(4, stream) + record(4, b"") +
          record(5, body) + record(5, b""))
reply = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
out, at = b"", 0
while at + 8 <= len(reply):
    _, kind, _, length, padding = struct.unpack(">BBHHBx", reply[at:at + 8])
    if kind == 6:
        out += reply[at + 8:at + 8 + length]
    at += 8 + length + padding
sys.stdout.write(out.decode(errors="replace"))
PY
}
printf '{"syscalls":"plain"}' >"$work/plain"
printf '{"syscalls":"gzip"}' | gzip >"$work/gzip"
for body in plain gzip; do
  reply=$(request "$work/$body" "$([ "$body" = gzip ] && echo gzip)")
  grep -q '{"status":"success"}' <<<"$reply" || fail "the $body request got '$reply'"
done
kill -HUP "$fast_pid"
for _ in $(seq 200); do
  grep -q 'SIGHUP' "$work/fcgi.log" && break
  sleep 0.05
done
sleep 1
reply=$(request "$work/plain")
grep -q '{"status":"success"}' <<<"$reply" || fail "the request after SIGHUP got '$reply'"
kill -TERM "$fast_pid"
fast_pid=
status=0
wait "$strace_pid" || status=$?
strace_pid=
[ "$status" = 0 ] || fail "the runner exited with $status on SIGTERM"

# "PID name(..." lines, and "PID <... name resumed>" ones for a call strace saw in two parts.
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' \
  "$work/trace" | sort -u >"$work/used"
[ -s "$work/used" ] || fail "strace saw no system call"
outside=$(comm -23 "$work/used" "$work/allowed")
[ -z "$outside" ] || fail "system calls that the unit's SystemCallFilter= refuses: $(tr '\n' ' ' <<<"$outside")"
echo "every one of the $(wc -l <"$work/used") system calls the fast mode made is allowed by the unit's filter"
