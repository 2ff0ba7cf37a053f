#!/usr/bin/env python3
"""The load of the shipping benchmark: metrics POSTed to one panel's /metric in batches.

    ship_load.py PORT TOKEN PANEL COUNT BATCH CONNECTIONS OUT

Sends COUNT metrics over CONNECTIONS kept-alive connections, BATCH metrics (NDJSON) per
request. Each metric has a unique "id" ("pPANEL-N"), the fields the tables of deploy/clickhouse/
want, and "sent": the moment its request was sent, in milliseconds since the epoch. A 503 is
sent again after its Retry-After; no reply or another status is sent again with the same ids
(unknown whether it was stored). Writes "acked=N requests=N resent=N seconds=S" to OUT.
"""
import http.client
import sys
import threading
import time

port, token, panel = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, batch, connections, out = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]

lock = threading.Lock()
acked = requests = resent = 0
next_metric = 1


def take():
    global next_metric
    with lock:
        first = next_metric
        if first > count:
            return None
        next_metric = min(count + 1, first + batch)
        return range(first, next_metric)


def worker():
    global acked, requests, resent
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/x-ndjson"}
    while True:
        numbers = take()
        if numbers is None:
            break
        # Sent again as it was, ids and times the same.
        now = time.time()
        body = "".join(
            '{"host":"panel-%s","id":"p%s-%d","name":"bench.load","path":"/bench/%d",'
            '"sent":%d,"status":200,"time":%d,"value":%d}\n'
            % (panel, panel, n, n % 97, int(now * 1000), int(now), n)
            for n in numbers)
        while True:
            try:
                conn.request("POST", "/metric", body=body, headers=headers)
                reply = conn.getresponse()
                text = reply.read()
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                with lock:
                    resent += 1
                continue
            with lock:
                requests += 1
            if reply.status == 200 and text.startswith(b'{"status":"success"}'):
                with lock:
                    acked += len(numbers)
                break
            if reply.status == 200:
                sys.exit("refused: %r" % text[:200])
            with lock:
                resent += 1
            time.sleep(float(reply.getheader("Retry-After") or 1) if reply.status == 503 else 1)
    conn.close()


start = time.time()
threads = [threading.Thread(target=worker) for _ in range(connections)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(out, "w") as f:
    f.write("acked=%d requests=%d resent=%d seconds=%.2f\n" % (acked, requests, resent, time.time() - start))
