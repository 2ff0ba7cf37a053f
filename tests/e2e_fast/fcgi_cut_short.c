/* A FastCGI client for the fast mode's tests that breaks off in the middle of a request: it
 * sends the request's parameters and the first bytes of a body longer than that, then closes
 * the connection, as a web server that goes away mid-request would.
 *
 *   fcgi_cut_short SOCKET NAME=VALUE... -- BODY_SENT BODY_DECLARED
 *
 * Exits 0 once all of it is sent. The record layouts are libfcgi's own (fastcgi.h). */
#include <fastcgi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int Send(int fd, const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

static int SendHeader(int fd, int type, size_t length) {
  FCGI_Header h;
  memset(&h, 0, sizeof h);
  h.version = FCGI_VERSION_1;
  h.type = (unsigned char)type;
  h.requestIdB0 = 1;
  h.contentLengthB1 = (unsigned char)(length >> 8);
  h.contentLengthB0 = (unsigned char)(length & 0xff);
  return Send(fd, &h, sizeof h);
}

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
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("fcgi_cut_short: connect");
    return 1;
  }

  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  int failed = SendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) || Send(fd, &begin, sizeof begin);

  /* The parameters, each name and value shorter than 128 bytes: one length byte each. */
  unsigned char params[4096];
  size_t used = 0;
  for (int i = 2; i < argc - 3; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (eq == NULL) return 2;
    const size_t name = (size_t)(eq - argv[i]), value = strlen(eq + 1);
    if (name > 127 || value > 127 || used + 2 + name + value > sizeof params) return 2;
    params[used++] = (unsigned char)name;
    params[used++] = (unsigned char)value;
    memcpy(params + used, argv[i], name);
    used += name;
    memcpy(params + used, eq + 1, value);
    used += value;
  }
  failed = failed || SendHeader(fd, FCGI_PARAMS, used) || Send(fd, params, used) ||
           SendHeader(fd, FCGI_PARAMS, 0);

  /* A body record that promises more than comes. */
  char* body = malloc(sent + 1);
  if (body == NULL) return 1;
  memset(body, 'L', sent);
  failed = failed || SendHeader(fd, FCGI_STDIN, declared) || Send(fd, body, sent);
  free(body);
  /* Closed before the rest, with the server still reading the body. */
  close(fd);
  if (failed) {
    perror("fcgi_cut_short: send");
    return 1;
  }
  return 0;
}
