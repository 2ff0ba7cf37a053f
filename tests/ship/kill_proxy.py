#!/usr/bin/env python3
"""A proxy for the shipper's tests that loses a reply after the store has the data.

    kill_proxy.py DIR UPSTREAM_PORT

Listens on a free port of 127.0.0.1 and writes the port to DIR/port. Every POST is passed to
127.0.0.1:UPSTREAM_PORT with its path, headers and body, and the store's answer passed back;
the N-th (from 1) leaves its request line and headers in DIR/proxied-N.head, so that a test
sees whether the proxy was contacted and what it saw. Given as an HTTP proxy it takes the
request in the absolute form (POST http://HOST:PORT/PATH) and passes that on as it is.
With DIR/kill holding "N PID", once the store has answered the N-th POST (from 1) with a 2xx,
the process PID is killed with SIGKILL before the answer is passed on, the connection is
closed without one, and DIR/killed appears: the shipper dies between the store's commit and
its own note of it, as after a lost reply.
"""
import http.client
import http.server
import os
import signal
import sys

DIR = sys.argv[1]
UPSTREAM = int(sys.argv[2])
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_POST(self):
        global count
        count += 1
        n = count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(DIR, "proxied-%d.head" % n), "w") as f:
            f.write(self.requestline + "\n" + str(self.headers))
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=120)
        upstream.request("POST", self.path, body=body, headers=headers)
        reply = upstream.getresponse()
        data = reply.read()
        upstream.close()
        try:
            with open(os.path.join(DIR, "kill")) as f:
                nth, pid = f.read().split()
        except FileNotFoundError:
            nth, pid = "0", "0"
        if int(nth) == n and 200 <= reply.status <= 299:
            # The mark first: the test looks for it as soon as its wait for the shipper
            # returns, which the kill may make happen before this process runs again.
            open(os.path.join(DIR, "killed"), "w").close()
            os.kill(int(pid), signal.SIGKILL)
            self.close_connection = True
            return
        self.send_response(reply.status)
        for name, value in reply.getheaders():
            if name.lower() not in ("connection", "transfer-encoding", "content-length"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
