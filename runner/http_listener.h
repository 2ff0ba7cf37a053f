// The fast mode's HTTP listener: with QEVDRK_LISTEN set, the master listens on that TCP
// address instead of a FastCGI socket, and each worker serves HTTP/1.1 itself, with keep-alive,
// through libmicrohttpd (in its single-threaded mode, its epoll set inside the worker's own).
// The worker accepts from the shared socket, as under FastCGI, and hands each connection to
// the library; many connections are held at once, and one whose request or body is slow to
// come holds a place, not the worker. A request is served once its body is whole: the plug-in
// sees what it sees behind deploy/nginx-fast.conf (the same CGI variables, the headers as
// HTTP_*, the body on standard input through the hand-over, runner/fcgi_handover.h), and its
// CGI reply becomes the HTTP response (runner/http_reply.h).
//
// What the listener answers itself, as deploy/nginx-fast.conf does: POST /metric and every
// method on /metric/health reach the plug-in; OPTIONS /metric is the CORS preflight (204),
// with the origins of etc/cors-origins.conf below the panel root (nginx's map lines, read as a
// worker starts); any other method on /metric is 403, any other path 404, a body declared
// past qevdrk_host::kBodyDrained 413 before it is read, a chunked one that grows past it is
// cut. The master is told of each request as under FastCGI (its timeout and its 500 for a
// worker that dies hold, the 500 as HTTP, runner/fcgi_answer.h). A worker that is to leave
// (its last request, or told to go) answers with "Connection: close" from then on and takes no
// more connections: each connection it holds gets one more reply, to the request on its way or
// the next one, and is closed after it (an idle one at its deadline), so that no client has a
// request cut by the worker's end; it leaves once it holds none.
#ifndef QEVDRK_RUNNER_HTTP_LISTENER_H_
#define QEVDRK_RUNNER_HTTP_LISTENER_H_

#include <sys/socket.h>

#include <string>

#include "runner/fcgi_handover.h"
#include "runner/fcgi_worker.h"
#include "runner/host.h"

namespace qevdrk_http {

// QEVDRK_LISTEN: "HOST:PORT" with an IPv4 address, or "[ADDRESS]:PORT" with an IPv6 one
// (no names: nothing is looked up). False with the cause in `error`.
bool ParseListen(const std::string& text, struct sockaddr_storage* address, socklen_t* size,
                 std::string* error);

// The master's listening socket on `text` (ParseListen), non-blocking, close-on-exec; -1 with
// the cause in `error`. An IPv6 address takes IPv6 clients only, as nginx's listen does.
int OpenListen(const std::string& text, std::string* error);

// In a worker that has loaded the plug-in (`entry`) and set up `handover`: tells the master
// it is ready and serves HTTP until it leaves. Never returns.
[[noreturn]] void ServeHttp(const qevdrk_fcgi::WorkerStart& start, qevdrk_fcgi::Handover* handover,
                            qevdrk_host::Entry entry);

}  // namespace qevdrk_http

#endif  // QEVDRK_RUNNER_HTTP_LISTENER_H_
