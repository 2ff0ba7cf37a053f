/* Slow FastCGI peers for the fast mode's tests, and real requests sent while they hold on:
 *
 *   fcgi_slow SOCKET PATTERN PEERS REQUESTS EXPECT BODY NAME=VALUE...
 *
 * opens PEERS connections that send in PATTERN, then sends REQUESTS real requests one after
 * another, each whole at once: the parameters NAME=VALUE... with CONTENT_LENGTH, and the body
 * BODY, in which "%d" is the request's number (1 up). Each reply's stdout must hold EXPECT.
 * The patterns:
 *   idle       connects and sends nothing
 *   trickle    a BEGIN_REQUEST, then a PARAMS record of 4000 bytes, one byte every 100 ms
 *   body       a BEGIN_REQUEST and whole parameters (CONTENT_LENGTH 4000), then the body one
 *              byte every 100 ms
 *   reconnect  5 bytes of a BEGIN_REQUEST, then silence; a connection the server closes is
 *              opened again at once
 *   flood      as reconnect, with more peers than the server holds: it closes some to make
 *              room, and they come back at once
 * While it waits for a reply, the peers go on sending, and every close by the server is seen
 * as it comes. With every pattern but flood, a peer that the server closed before a real
 * request was answered fails the run: the request was served only once a slow peer's deadline
 * had released a place for it. With flood, the server must have closed (and the peers reopened)
 * at least one connection by the last reply.
 *
 * Exits 0 when every request was answered so; 3 when not (what went wrong on stderr), 1 when it
 * cannot connect, 2 on bad arguments. Every loop is bounded: a reply not come within 60 s of
 * waiting fails the run. The record layouts are libfcgi's own (fastcgi.h). */
#define _GNU_SOURCE /* POLLRDHUP */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fcgi_client.h"

enum { kSlowBytes = 4000, kRoundMs = 100, kMostRounds = 600 };

static const char* g_socket;
static const char* g_pattern;

typedef struct {
  int fd;
  size_t sent; /* slow bytes sent on the current connection */
  int closed;  /* connections of this peer that the server closed */
} Peer;

static int Connect(void) {
  const int fd = FcgiConnect(g_socket);
  if (fd < 0) {
    perror("fcgi_slow: connect");
    exit(1);
  }
  return fd;
}

static int Is(const char* pattern) { return strcmp(g_pattern, pattern) == 0; }

static int SendBegin(int fd) {
  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  return FcgiSendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) ||
         FcgiSendAll(fd, &begin, sizeof begin);
}

/* Opens peer `p`'s connection and sends what its pattern sends at once. */
static void Open(Peer* p) {
  p->fd = Connect();
  p->sent = 0;
  if (Is("trickle")) {
    SendBegin(p->fd);
    FcgiSendHeader(p->fd, FCGI_PARAMS, kSlowBytes);
  } else if (Is("body")) {
    unsigned char params[256];
    size_t used = 0;
    FcgiAppendParam(params, sizeof params, &used, "REQUEST_METHOD=POST");
    FcgiAppendParam(params, sizeof params, &used, "CONTENT_LENGTH=4000");
    SendBegin(p->fd);
    FcgiSendHeader(p->fd, FCGI_PARAMS, used);
    FcgiSendAll(p->fd, params, used);
    FcgiSendHeader(p->fd, FCGI_PARAMS, 0);
    FcgiSendHeader(p->fd, FCGI_STDIN, kSlowBytes);
  } else if (Is("reconnect") || Is("flood")) {
    const unsigned char part[5] = {FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 0, 1, 0};
    FcgiSendAll(p->fd, part, sizeof part);
  }
}

/* One more slow byte from every peer that trickles (a name and a value of 120 bytes each in
 * the parameters, or a byte of the body): never all of its record before its deadline. */
static void Round(Peer* peers, int n) {
  if (!Is("trickle") && !Is("body")) return;
  for (int i = 0; i < n; ++i) {
    if (peers[i].fd < 0 || peers[i].sent + 1 >= kSlowBytes) continue;
    const char byte = 'x';
    if (send(peers[i].fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++peers[i].sent;
  }
}

/* Notes peer `p` closed by the server; opens it again at once when its pattern does. */
static void Closed(Peer* p) {
  close(p->fd);
  p->fd = -1;
  ++p->closed;
  if (Is("reconnect") || Is("flood")) Open(p);
}

static int Wrong(int request, const char* what) {
  fprintf(stderr, "fcgi_slow %s: request %d: %s\n", g_pattern, request, what);
  return 3;
}

/* The whole request `number` in `out` (of `capacity` bytes); its size, 0 when it does not fit. */
static size_t Request(unsigned char* out, size_t capacity, int number, const char* body_format,
                      char** pairs, int count) {
  char body[512], length[64];
  const int body_size = snprintf(body, sizeof body, body_format, number);
  if (body_size < 0 || (size_t)body_size >= sizeof body) return 0;
  snprintf(length, sizeof length, "CONTENT_LENGTH=%d", body_size);
  unsigned char params[4096];
  size_t used = 0;
  if (FcgiAppendParam(params, sizeof params, &used, length) != 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (FcgiAppendParam(params, sizeof params, &used, pairs[i]) != 0) return 0;
  }
  const size_t total = 3 * FCGI_HEADER_LEN + sizeof(FCGI_BeginRequestBody) + used +
                       2 * FCGI_HEADER_LEN + (size_t)body_size;
  if (total > capacity) return 0;
  /* One buffer, so that the whole request goes out in one send, as a web server sends it. */
  size_t at = 0;
  FCGI_BeginRequestRecord begin;
  memset(&begin, 0, sizeof begin);
  begin.header.version = FCGI_VERSION_1;
  begin.header.type = FCGI_BEGIN_REQUEST;
  begin.header.requestIdB0 = 1;
  begin.header.contentLengthB0 = sizeof begin.body;
  begin.body.roleB0 = FCGI_RESPONDER;
  memcpy(out + at, &begin, sizeof begin);
  at += sizeof begin;
  const struct {
    int type;
    const void* data;
    size_t size;
  } records[4] = {{FCGI_PARAMS, params, used},
                  {FCGI_PARAMS, NULL, 0},
                  {FCGI_STDIN, body, (size_t)body_size},
                  {FCGI_STDIN, NULL, 0}};
  for (int i = 0; i < 4; ++i) {
    FCGI_Header h;
    memset(&h, 0, sizeof h);
    h.version = FCGI_VERSION_1;
    h.type = (unsigned char)records[i].type;
    h.requestIdB0 = 1;
    h.contentLengthB1 = (unsigned char)(records[i].size >> 8);
    h.contentLengthB0 = (unsigned char)(records[i].size & 0xff);
    memcpy(out + at, &h, sizeof h);
    at += sizeof h;
    if (records[i].size > 0) memcpy(out + at, records[i].data, records[i].size);
    at += records[i].size;
  }
  return at;
}

/* Sends request `number` and waits for its END_REQUEST while the peers go on; 0 when its stdout
 * holds `expect` and (but with flood) no peer was closed meanwhile. */
static int Serve(Peer* peers, int n, int number, const char* expect, const char* body, char** pairs,
                 int count) {
  static unsigned char request[8192];
  const size_t size = Request(request, sizeof request, number, body, pairs, count);
  if (size == 0) return Wrong(number, "the request does not fit in its buffer");
  const int fd = Connect();
  if (FcgiSendAll(fd, request, size) != 0) return Wrong(number, "cannot send the request");
  struct pollfd* p = calloc((size_t)n + 1, sizeof *p);
  static unsigned char reply[65536 + 8];
  static char out[65536];
  size_t have = 0, out_size = 0;
  int ended = 0;
  if (p == NULL) exit(1);
  for (int round = 0; !ended && round < kMostRounds; ++round) {
    p[0].fd = fd;
    p[0].events = POLLIN;
    for (int i = 0; i < n; ++i) {
      p[i + 1].fd = peers[i].fd;
      p[i + 1].events = POLLRDHUP;
    }
    const int ready = poll(p, (nfds_t)n + 1, kRoundMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      Round(peers, n);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR)) Closed(&peers[i]);
    }
    if ((p[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t got = read(fd, reply + have, sizeof reply - have);
    if (got <= 0) break;
    have += (size_t)got;
    /* Whole records from the start of the buffer: stdout kept, END_REQUEST ends. */
    for (;;) {
      if (have < FCGI_HEADER_LEN) break;
      const FCGI_Header* h = (const FCGI_Header*)reply;
      const size_t length = (size_t)(h->contentLengthB1 << 8 | h->contentLengthB0);
      const size_t record = FCGI_HEADER_LEN + length + h->paddingLength;
      if (have < record) break;
      if (h->type == FCGI_STDOUT && out_size + length < sizeof out) {
        memcpy(out + out_size, reply + FCGI_HEADER_LEN, length);
        out_size += length;
      }
      if (h->type == FCGI_END_REQUEST) ended = 1;
      memmove(reply, reply + record, have - record);
      have -= record;
    }
  }
  free(p);
  close(fd);
  if (!ended) return Wrong(number, "no reply");
  out[out_size] = '\0';
  if (strstr(out, expect) == NULL) {
    fprintf(stderr, "fcgi_slow %s: request %d: the reply was:\n%s\n", g_pattern, number, out);
    return 3;
  }
  /* Closes that came with the reply count too. */
  for (int i = 0; i < n; ++i) {
    struct pollfd one = {peers[i].fd, POLLRDHUP, 0};
    if (peers[i].fd >= 0 && poll(&one, 1, 0) == 1) Closed(&peers[i]);
  }
  if (!Is("flood")) {
    for (int i = 0; i < n; ++i) {
      if (peers[i].closed > 0) {
        fprintf(stderr,
                "fcgi_slow %s: request %d: answered only after the server had closed slow peer "
                "%d\n",
                g_pattern, number, i + 1);
        return 3;
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: fcgi_slow SOCKET PATTERN PEERS REQUESTS EXPECT BODY NAME=VALUE...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_socket = argv[1];
  g_pattern = argv[2];
  const int n = atoi(argv[3]);
  const int requests = atoi(argv[4]);
  if (!Is("idle") && !Is("trickle") && !Is("body") && !Is("reconnect") && !Is("flood")) {
    fprintf(stderr, "fcgi_slow: unknown pattern '%s'\n", g_pattern);
    return 2;
  }
  if (n < 1 || requests < 1) return 2;
  Peer* peers = calloc((size_t)n, sizeof *peers);
  if (peers == NULL) return 1;
  for (int i = 0; i < n; ++i) Open(&peers[i]);
  /* A few rounds first, so that the peers are well under way when the first request comes. */
  for (int round = 0; round < 3; ++round) {
    Round(peers, n);
    poll(NULL, 0, kRoundMs);
  }
  int status = 0;
  for (int i = 1; i <= requests && status == 0; ++i) {
    status = Serve(peers, n, i, argv[5], argv[6], argv + 7, argc - 7);
  }
  if (status == 0 && Is("flood")) {
    int closed = 0;
    for (int i = 0; i < n; ++i) closed += peers[i].closed;
    if (closed == 0) status = Wrong(requests, "the server closed no peer to make room");
  }
  for (int i = 0; i < n; ++i) {
    if (peers[i].fd >= 0) close(peers[i].fd);
  }
  free(peers);
  return status;
}
