#!/usr/bin/env python3
"""A store for the shipper's tests that answers as told.

    fake_store.py DIR

Listens on a free port of 127.0.0.1 and writes the port to DIR/port. Before answering the
N-th POST (from 1) it takes the first line of DIR/answers (and removes it), one of:
    200 | 500 | 429 | 400 | 401 ...   that status, with a short text body
    slow SECONDS                      200 after SECONDS
    long                              400 with a body of 5000 bytes
and 200 when the file is empty or missing. A status may be followed by words that change the
answer:
    retry-after=VALUE                 the header Retry-After: VALUE
    retry-after-date=SECONDS          the header Retry-After as an HTTP date SECONDS from now
    code=N                            a ClickHouse exception as the body, "Code: N, e.display..."
    code-header=N                     the same with the header X-ClickHouse-Exception-Code: N,
                                      as newer ClickHouse servers send it
    says=WORDS                        with code= or code-header=: the exception's words instead
                                      of "fake: (at row 1)", an underscore for each blank
When DIR/answers has no line left, the lines of DIR/rules (kept, read at each POST) decide:
    refuse STATUS TEXT [WORDS]        that answer to a body that holds TEXT
    limit BYTES                       413 to a body longer than BYTES
    wide LINES STATUS [WORDS]         that answer to a body of more than LINES lines
Each request is kept as DIR/req-N.body with its headers in DIR/req-N.head (the path first)
and the moment it was read in DIR/req-N.time; DIR/arrived-N appears as soon as the request
has been read, before the answer. With DIR/cert.pem and DIR/key.pem it speaks HTTPS with that
certificate.
"""
import email.utils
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
        return None
    if not lines:
        return None
    with open(path + ".tmp", "w") as f:
        f.write("".join(line + "\n" for line in lines[1:]))
    os.replace(path + ".tmp", path)
    return lines[0].strip()


def rule_answer(body):
    try:
        with open(os.path.join(DIR, "rules")) as f:
            rules = f.read().splitlines()
    except FileNotFoundError:
        return None
    for rule in rules:
        words = rule.split()
        if not words:
            continue
        if words[0] == "refuse" and words[2].encode() in body:
            return " ".join([words[1]] + words[3:])
        if words[0] == "limit" and len(body) > int(words[1]):
            return "413"
        if words[0] == "wide" and len(body.splitlines()) > int(words[1]):
            return " ".join(words[2:])
    return None


def answer_of(answer):
    """The status, the extra headers and the body of an answer line."""
    words = answer.split()
    status = int(words[0])
    headers = []
    text = b"answer %s from the fake store\n" % words[0].encode()
    says = b"fake: (at row 1)"
    for word in words[1:]:
        name, _, value = word.partition("=")
        if name == "says":
            says = value.replace("_", " ").encode()
    for word in words[1:]:
        name, _, value = word.partition("=")
        if name == "retry-after":
            headers.append(("Retry-After", value))
        elif name == "retry-after-date":
            headers.append(("Retry-After", email.utils.formatdate(time.time() + float(value), usegmt=True)))
        elif name == "code":
            text = b"Code: %s, e.displayText() = DB::Exception: %s\n" % (value.encode(), says)
        elif name == "code-header":
            headers.append(("X-ClickHouse-Exception-Code", value))
            text = b"Code: %s. DB::Exception: %s\n" % (value.encode(), says)
    return status, headers, text


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, each answer on a kept
    # connection waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def do_POST(self):
        global count
        count += 1
        n = count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(DIR, "req-%d.time" % n), "w") as f:
            f.write("%.3f\n" % time.time())
        with open(os.path.join(DIR, "req-%d.body" % n), "wb") as f:
            f.write(body)
        with open(os.path.join(DIR, "req-%d.head" % n), "w") as f:
            f.write(self.path + "\n" + str(self.headers))
        open(os.path.join(DIR, "arrived-%d" % n), "w").close()
        answer = next_answer()
        if answer is None:
            answer = rule_answer(body) or "200"
        status, headers, text = 200, [], b"Ok.\n"
        if answer.startswith("slow"):
            time.sleep(float(answer.split()[1]))
        elif answer == "long":
            status, text = 400, b"refused: " + b"x" * 4991
        else:
            status, headers, text = answer_of(answer)
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            for name, value in headers:
                self.send_header(name, value)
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
