-- wrk script: POSTs the body in $BENCH_BODY (a file) with the bearer token in $BENCH_TOKEN (and
-- the Content-Encoding in $BENCH_ENCODING, when set), and prints one line for the benchmark
-- driver: requests/s, p50/p99 latency in ms, errors (status_errors: the replies of status 400
-- and above among them). With $BENCH_REQUESTS set, each thread stops once that many replies
-- have come (requests sent on its other connections may still reach the server): for runs
-- that measure a fixed amount of work, such as under strace, rather than a rate.
local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

wrk.method = "POST"
wrk.body = read_file(os.getenv("BENCH_BODY"))
wrk.headers["Content-Type"] = "application/json"
local encoding = os.getenv("BENCH_ENCODING")
if encoding and encoding ~= "" then
  wrk.headers["Content-Encoding"] = encoding
end
local token = os.getenv("BENCH_TOKEN")
if token and token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end

-- wrk calls response() only when the script defines it, and that costs every reply a call
-- into Lua: it is defined for the counted runs alone.
local limit = tonumber(os.getenv("BENCH_REQUESTS") or "")
if limit then
  local replies = 0
  response = function()
    replies = replies + 1
    if replies >= limit then
      wrk.thread:stop()
    end
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.timeout + e.status
  io.write(string.format(
    "RESULT rps=%.1f p50_ms=%.3f p99_ms=%.3f requests=%d errors=%d status_errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.requests, errors, e.status))
end
