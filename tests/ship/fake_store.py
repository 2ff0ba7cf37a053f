#!/usr/bin/env python3
"""A store for the shipper's tests that answers as told.

    fake_store.py DIR

Listens on a free port of 127.0.0.1 and writes the port to DIR/port. Before answering the
N-th POST (from 1) it takes the first line of DIR/answers (and removes it), one of:
    200 | 500 | 429 | 400 | 401 ...   that status, with a short text body
    slow SECONDS                      200 after SECONDS
    long                              400 with a body of 5000 bytes
and 200 when the file is empty or missing. Each request is kept as DIR/req-N.body with its
headers in DIR/req-N.head; DIR/arrived-N appears as soon as the request has been read, before
the answer. With DIR/cert.pem and DIR/key.pem it speaks HTTPS with that certificate.
"""
import http.server
import os
import ssl
import sys
import time

DIR = sys.argv[1]
count = 0


def next_answer():
    path = os.path.join(DIR, "answers")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return "200"
    if not lines:
        return "200"
    with open(path + ".tmp", "w") as f:
        f.write("".join(line + "\n" for line in lines[1:]))
    os.replace(path + ".tmp", path)
    return lines[0].strip()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global count
        count += 1
        n = count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(DIR, "req-%d.body" % n), "wb") as f:
            f.write(body)
        with open(os.path.join(DIR, "req-%d.head" % n), "w") as f:
            f.write(self.path + "\n" + str(self.headers))
        open(os.path.join(DIR, "arrived-%d" % n), "w").close()
        answer = next_answer()
        status, text = 200, b"Ok.\n"
        if answer.startswith("slow"):
            time.sleep(float(answer.split()[1]))
        elif answer == "long":
            status, text = 400, b"refused: " + b"x" * 4991
        else:
            status, text = int(answer), b"answer %s from the fake store\n" % answer.encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the shipper gave up waiting

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if os.path.exists(os.path.join(DIR, "cert.pem")):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "cert.pem"), os.path.join(DIR, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
