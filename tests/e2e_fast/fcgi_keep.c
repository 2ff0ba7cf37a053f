/* A FastCGI client that sends several requests one after another on one connection, as nginx
 * does with fastcgi_keep_conn, and says how each ended, for the fast mode's tests:
 *   fcgi_keep SOCKET KEEP MODE[,MODE...]
 * KEEP is 1 to set FCGI_KEEP_CONN in each BEGIN_REQUEST, 0 not to, 2 to set it and leave the
 * connection open after the last reply until the server closes it; each MODE is one request's
 * X-Fake-Mode for the test plug-in (tests/e2e_fast/fast_plugin.cpp), with the body "x". Prints
 * one line per request:
 *   N STATUS END   STATUS the reply's Status (200 without one); END "closing" when the record
 *                  that says the connection closes came with the END_REQUEST, "-" otherwise
 *   N gone         the connection was closed before the request got its reply
 * and, after the last request, once the client has shut its end down (KEEP 2: once the server
 * closed the connection):
 *   end eof        nothing more came before the connection's end
 *   end more       bytes came that belong to no request
 * Exits 0 unless it cannot connect or the records are malformed. */
#include <errno.h>
#include <fastcgi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fcgi_client.h"

/* Everything received and not yet taken. */
static unsigned char in[1 << 20];
static size_t have = 0;

/* Reads more into `in`; the bytes read, 0 at the connection's end, -1 on an error. */
static ssize_t More(int fd, int flags) {
  if (have == sizeof in) return -1;
  for (;;) {
    const ssize_t n = recv(fd, in + have, sizeof in - have, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) have += (size_t)n;
    return n;
  }
}

static void Drop(size_t n) {
  memmove(in, in + n, have - n);
  have -= n;
}

static int Send(int fd, int keep, const char* mode) {
  unsigned char params[512];
  size_t used = 0;
  char fake[128];
  snprintf(fake, sizeof fake, "HTTP_X_FAKE_MODE=%s", mode);
  const char* pairs[] = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=1", "REMOTE_ADDR=127.0.0.1", fake};
  for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
    if (FcgiAppendParam(params, sizeof params, &used, pairs[i]) != 0) return -1;
  }
  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  begin.flags = keep ? FCGI_KEEP_CONN : 0;
  if (FcgiSendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) != 0 ||
      FcgiSendAll(fd, &begin, sizeof begin) != 0 || FcgiSendHeader(fd, FCGI_PARAMS, used) != 0 ||
      FcgiSendAll(fd, params, used) != 0 || FcgiSendHeader(fd, FCGI_PARAMS, 0) != 0 ||
      FcgiSendHeader(fd, FCGI_STDIN, 1) != 0 || FcgiSendAll(fd, "x", 1) != 0 ||
      FcgiSendHeader(fd, FCGI_STDIN, 0) != 0) {
    return -1;
  }
  return 0;
}

/* Reads the reply of request 1 up to its END_REQUEST: its status in `*status`; 1 when done,
 * 0 when the connection ended first, -1 when the records are malformed. */
static int Reply(int fd, int* status) {
  char out[65536];
  size_t out_size = 0;
  for (;;) {
    while (have >= FCGI_HEADER_LEN) {
      const FCGI_Header* h = (const FCGI_Header*)in;
      const size_t length = ((size_t)h->contentLengthB1 << 8) | h->contentLengthB0;
      const size_t whole = FCGI_HEADER_LEN + length + h->paddingLength;
      if (h->version != FCGI_VERSION_1) return -1;
      if (have < whole) break;
      if (h->type == FCGI_STDOUT && out_size + length < sizeof out) {
        memcpy(out + out_size, in + FCGI_HEADER_LEN, length);
        out_size += length;
      }
      const int ended = h->type == FCGI_END_REQUEST;
      Drop(whole);
      if (ended) {
        out[out_size] = '\0';
        const char* line = strstr(out, "Status: ");
        *status = line != NULL ? atoi(line + 8) : 200;
        return 1;
      }
    }
    const ssize_t n = More(fd, 0);
    if (n == 0) return 0;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE ? 0 : -1;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fcgi_keep SOCKET KEEP MODE[,MODE...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN); /* a request sent on a closed connection is "gone" */
  const int keep = atoi(argv[2]);
  const int fd = FcgiConnect(argv[1]);
  if (fd < 0) {
    perror("fcgi_keep: connect");
    return 1;
  }
  char* modes = argv[3];
  int number = 0;
  for (char* mode = strtok(modes, ","); mode != NULL; mode = strtok(NULL, ",")) {
    ++number;
    int status = 0;
    const int got = Send(fd, keep, mode) == 0 ? Reply(fd, &status) : 0;
    if (got < 0) {
      fprintf(stderr, "fcgi_keep: request %d: malformed records\n", number);
      return 1;
    }
    if (got == 0) {
      printf("%d gone\n", number);
      return 0;
    }
    /* The closing record is sent in the same write as the END_REQUEST: it is here already. */
    if (have == 0) More(fd, MSG_DONTWAIT);
    int closing = 0;
    if (have >= FCGI_HEADER_LEN && in[1] == FCGI_GET_VALUES_RESULT && in[4] == 0 && in[5] == 0) {
      closing = 1;
      Drop(FCGI_HEADER_LEN);
    }
    printf("%d %d %s\n", number, status, closing ? "closing" : "-");
  }
  if (keep != 2) shutdown(fd, SHUT_WR);
  while (More(fd, 0) > 0) {
  }
  printf("end %s\n", have == 0 ? "eof" : "more");
  return 0;
}
