# Shell support for scripts that start servers: they add each server's pid to `pids`, or, for
# a server that runs as a process group of its own (fcgiwrap and its workers), the group's
# leader to `groups`; free_port picks the port. Sourced by the end-to-end, serve, package and
# shipping tests and the benchmarks.
pids=()
groups=()

# Stops everything started so far, by process id, and waits for it.
stop_servers() {
  local pid
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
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
