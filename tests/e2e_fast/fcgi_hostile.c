/* A FastCGI peer for the fast mode's tests that a web server would never be: it stalls before
 * its request, floods management records, or claims parameters larger than any limit.
 *
 *   fcgi_hostile SOCKET stall CONNECTIONS SECONDS   5 bytes of a BEGIN_REQUEST on each
 *                                                   connection, then silence
 *   fcgi_hostile SOCKET params CONNECTIONS SECONDS  a BEGIN_REQUEST and a PARAMS record cut
 *                                                   short on each connection, then silence
 *   fcgi_hostile SOCKET values CONNECTIONS SECONDS  400 GET_VALUES records on each
 *                                                   connection, never reading an answer
 *   fcgi_hostile SOCKET huge COUNT                  COUNT connections, each a 30-byte stream
 *                                                   whose parameter claims a name and a value
 *                                                   of 0x40000000 bytes each
 *   fcgi_hostile SOCKET big BYTES                   one parameter of BYTES bytes, sent while
 *                                                   the server takes it
 *   fcgi_hostile SOCKET ask 1                       one GET_VALUES record of 65535 bytes that
 *                                                   asks for FCGI_MAX_CONNS 4095 times and for
 *                                                   FCGI_MAX_REQS once; checks the answer: one
 *                                                   GET_VALUES_RESULT whose header claims all
 *                                                   that follows, each name once, nothing after
 *                                                   it; exits 3 when the answer is not that
 *
 * The holding modes keep their connections SECONDS seconds, or until the server has closed
 * them all, then exit 0; the others read each connection to its end and exit 0. Exits 1 when it
 * cannot connect. The record layouts are libfcgi's own (fastcgi.h). */
#define _GNU_SOURCE /* POLLRDHUP */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/fcgi_client.h"

static const char* g_socket;

static int Connect(void) {
  const int fd = FcgiConnect(g_socket);
  if (fd < 0) {
    perror("fcgi_hostile: connect");
    exit(1);
  }
  return fd;
}

static int SendBegin(int fd) {
  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  return FcgiSendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) ||
         FcgiSendAll(fd, &begin, sizeof begin);
}

/* Reads `fd` to its end, or until `seconds` have passed; closes it. */
static void Drain(int fd, int seconds) {
  const time_t until = time(NULL) + seconds;
  char buffer[65536];
  for (;;) {
    const long left = (long)(until - time(NULL));
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)(left * 1000)) <= 0) break;
    if (read(fd, buffer, sizeof buffer) <= 0) break;
  }
  close(fd);
}

/* Holds `fds` until `seconds` have passed or the server has closed every one of them, reading
 * (and dropping) what the server sends only once the server has closed its end. */
static void Hold(const int* fds, int count, int seconds) {
  const time_t until = time(NULL) + seconds;
  struct pollfd* p = calloc((size_t)count, sizeof *p);
  if (p == NULL) exit(1);
  for (int i = 0; i < count; ++i) {
    p[i].fd = fds[i];
    p[i].events = POLLRDHUP;
  }
  for (int open = count; open > 0;) {
    const long left = (long)(until - time(NULL));
    if (left <= 0 || poll(p, (nfds_t)count, (int)(left * 1000)) <= 0) break;
    for (int i = 0; i < count; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      close(p[i].fd);
      p[i].fd = -1;
      --open;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (p[i].fd >= 0) close(p[i].fd);
  }
  free(p);
}

/* Reads exactly `n` bytes within 10 s; 0 when done. */
static int ReadExactly(int fd, void* data, size_t n) {
  char* p = data;
  while (n > 0) {
    struct pollfd w = {fd, POLLIN, 0};
    if (poll(&w, 1, 10000) <= 0) return -1;
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

static int Wrong(const char* what) {
  fprintf(stderr, "fcgi_hostile: ask: %s\n", what);
  return 3;
}

/* The ask mode (see the top). */
static int Ask(int fd) {
  static unsigned char ask[65535];
  size_t used = 0;
  for (int i = 0; i < 4095; ++i) FcgiAppendParam(ask, sizeof ask, &used, "FCGI_MAX_CONNS=");
  FcgiAppendParam(ask, sizeof ask, &used, "FCGI_MAX_REQS=");
  if (used != sizeof ask) return Wrong("the question is not 65535 bytes");
  FCGI_Header h;
  memset(&h, 0, sizeof h);
  h.version = FCGI_VERSION_1;
  h.type = FCGI_GET_VALUES;
  h.contentLengthB1 = (unsigned char)(used >> 8);
  h.contentLengthB0 = (unsigned char)(used & 0xff);
  if (FcgiSendAll(fd, &h, sizeof h) || FcgiSendAll(fd, ask, used)) return Wrong("cannot send");
  /* The answer's record, then the end of the connection once this side has ended its own. */
  static unsigned char answer[65535 + 255];
  if (ReadExactly(fd, &h, sizeof h) != 0) return Wrong("no answer");
  const size_t length = (size_t)(h.contentLengthB1 << 8 | h.contentLengthB0);
  if (h.type != FCGI_GET_VALUES_RESULT) return Wrong("the answer is no GET_VALUES_RESULT");
  if (ReadExactly(fd, answer, length + h.paddingLength) != 0) return Wrong("the answer is short");
  shutdown(fd, SHUT_WR);
  char more[1];
  struct pollfd w = {fd, POLLIN, 0};
  if (poll(&w, 1, 10000) <= 0) return Wrong("the connection was not ended");
  if (read(fd, more, sizeof more) != 0) return Wrong("bytes follow the answer's record");
  /* Its pairs: FCGI_MAX_CONNS=1 and FCGI_MAX_REQS=1, each once, filling the content. */
  int conns = 0, reqs = 0;
  for (size_t at = 0; at < length;) {
    if (at + 2 > length || answer[at] > 127 || answer[at + 1] > 127) return Wrong("a bad pair");
    const size_t name = answer[at], value = answer[at + 1];
    if (at + 2 + name + value > length) return Wrong("a pair past the content");
    const char* pair = (const char*)answer + at + 2;
    if (name == 14 && value == 1 && memcmp(pair, "FCGI_MAX_CONNS1", 15) == 0) {
      ++conns;
    } else if (name == 13 && value == 1 && memcmp(pair, "FCGI_MAX_REQS1", 14) == 0) {
      ++reqs;
    } else {
      return Wrong("a name that was not asked for, or a wrong value");
    }
    at += 2 + name + value;
  }
  if (conns != 1 || reqs != 1) return Wrong("not each name once");
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: fcgi_hostile SOCKET stall|params|values|huge|big N [SECONDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_socket = argv[1];
  const char* mode = argv[2];
  const long n = atol(argv[3]);
  const int seconds = argc > 4 ? atoi(argv[4]) : 10;

  if (strcmp(mode, "stall") == 0 || strcmp(mode, "params") == 0) {
    int* fds = calloc((size_t)n, sizeof *fds);
    if (fds == NULL) return 1;
    for (long i = 0; i < n; ++i) {
      fds[i] = Connect();
      if (strcmp(mode, "stall") == 0) {
        const unsigned char part[5] = {FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 0, 1, 0};
        FcgiSendAll(fds[i], part, sizeof part);
      } else {
        /* A PARAMS record that promises 100 bytes and brings 10. */
        const unsigned char part[10] = {4, 5, 'H', 'T', 'T', 'P', '_', 'X', 'v', 'a'};
        if (SendBegin(fds[i]) == 0 && FcgiSendHeader(fds[i], FCGI_PARAMS, 100) == 0) {
          FcgiSendAll(fds[i], part, sizeof part);
        }
      }
    }
    Hold(fds, (int)n, seconds);
    free(fds);
    return 0;
  }
  if (strcmp(mode, "values") == 0) {
    int* fds = calloc((size_t)n, sizeof *fds);
    if (fds == NULL) return 1;
    unsigned char ask[64];
    size_t used = 0;
    FcgiAppendParam(ask, sizeof ask, &used, "FCGI_MAX_CONNS=");
    FcgiAppendParam(ask, sizeof ask, &used, "FCGI_MPXS_CONNS=");
    for (long c = 0; c < n; ++c) {
      fds[c] = Connect();
      for (int i = 0; i < 400; ++i) {
        FCGI_Header h;
        memset(&h, 0, sizeof h);
        h.version = FCGI_VERSION_1;
        h.type = FCGI_GET_VALUES;
        h.contentLengthB0 = (unsigned char)used;
        if (FcgiSendAll(fds[c], &h, sizeof h) || FcgiSendAll(fds[c], ask, used)) break;
      }
    }
    Hold(fds, (int)n, seconds);
    free(fds);
    return 0;
  }
  if (strcmp(mode, "huge") == 0) {
    for (long i = 0; i < n; ++i) {
      const int fd = Connect();
      /* The name's and the value's lengths, 0x40000000 each, and the first bytes of the name. */
      const unsigned char claim[14] = {0xc0, 0, 0, 0, 0xc0, 0, 0, 0, 'H', 'T', 'T', 'P', '_', 'X'};
      if (SendBegin(fd) == 0 && FcgiSendHeader(fd, FCGI_PARAMS, sizeof claim) == 0) {
        FcgiSendAll(fd, claim, sizeof claim);
      }
      Drain(fd, seconds);
    }
    return 0;
  }
  if (strcmp(mode, "big") == 0) {
    const int fd = Connect();
    static char chunk[65528];
    memset(chunk, 'v', sizeof chunk);
    const size_t value = (size_t)n;
    unsigned char claim[6] = {1,
                              (unsigned char)(0x80 | ((value >> 24) & 0x7f)),
                              (unsigned char)((value >> 16) & 0xff),
                              (unsigned char)((value >> 8) & 0xff),
                              (unsigned char)(value & 0xff),
                              'X'};
    int failed = SendBegin(fd) || FcgiSendHeader(fd, FCGI_PARAMS, sizeof claim) ||
                 FcgiSendAll(fd, claim, sizeof claim);
    for (size_t sent = 0; !failed && sent < value; sent += sizeof chunk) {
      const size_t take = value - sent < sizeof chunk ? value - sent : sizeof chunk;
      failed = FcgiSendHeader(fd, FCGI_PARAMS, take) || FcgiSendAll(fd, chunk, take);
    }
    if (!failed) FcgiSendHeader(fd, FCGI_PARAMS, 0);
    Drain(fd, seconds);
    return 0;
  }
  if (strcmp(mode, "ask") == 0) return Ask(Connect());
  fprintf(stderr, "fcgi_hostile: unknown mode '%s'\n", mode);
  return 2;
}
