/* A FastCGI client for the fast mode's tests that breaks off in the middle of a request: it
 * sends the request's parameters and the first bytes of a body longer than that, then closes
 * the connection, as a web server that goes away mid-request would.
 *
 *   fcgi_cut_short SOCKET NAME=VALUE... -- BODY_SENT BODY_DECLARED
 *
 * Exits 0 once all of it is sent. The record layouts are libfcgi's own (fastcgi.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/fcgi_client.h"

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[argc - 3], "--") != 0) {
    fprintf(stderr, "usage: fcgi_cut_short SOCKET NAME=VALUE... -- BODY_SENT BODY_DECLARED\n");
    return 2;
  }
  const size_t sent = (size_t)atol(argv[argc - 2]);
  const size_t declared = (size_t)atol(argv[argc - 1]);
  if (sent >= declared || declared > 65535) {
    fprintf(stderr, "fcgi_cut_short: BODY_SENT must be less than BODY_DECLARED (<= 65535)\n");
    return 2;
  }
  const int fd = FcgiConnect(argv[1]);
  if (fd < 0) {
    perror("fcgi_cut_short: connect");
    return 1;
  }

  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  int failed =
      FcgiSendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) || FcgiSendAll(fd, &begin, sizeof begin);

  /* The parameters, each name and value shorter than 128 bytes: one length byte each. */
  unsigned char params[4096];
  size_t used = 0;
  for (int i = 2; i < argc - 3; ++i) {
    if (FcgiAppendParam(params, sizeof params, &used, argv[i]) != 0) return 2;
  }
  failed = failed || FcgiSendHeader(fd, FCGI_PARAMS, used) || FcgiSendAll(fd, params, used) ||
           FcgiSendHeader(fd, FCGI_PARAMS, 0);

  /* A body record that promises more than comes. */
  char* body = malloc(sent + 1);
  if (body == NULL) return 1;
  memset(body, 'L', sent);
  failed = failed || FcgiSendHeader(fd, FCGI_STDIN, declared) || FcgiSendAll(fd, body, sent);
  free(body);
  /* Closed before the rest, with the server still reading the body. */
  close(fd);
  if (failed) {
    perror("fcgi_cut_short: send");
    return 1;
  }
  return 0;
}
