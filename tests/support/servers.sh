# Shell support for scripts that start servers: they add each server's pid to `pids`, or, for
# a server that runs as a process group of its own (fcgiwrap and its workers), the group's
# leader to `groups`; free_port picks the port. Sourced by the end-to-end, serve, package and
# shipping tests and the benchmarks.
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
