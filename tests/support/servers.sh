# Shell support for scripts that start servers: they add each server's pid to `pids`, or, for
# a server that runs as a process group of its own (fcgiwrap and its workers), the group's
# leader to `groups`. Sourced by the end-to-end tests, the package test and the benchmarks.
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
