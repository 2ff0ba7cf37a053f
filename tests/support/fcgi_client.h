/* The few pieces of a FastCGI client that the fast mode's test and benchmark clients share:
 * connecting to the socket, writing a record header, writing all of a buffer, and encoding
 * NAME=VALUE parameters. The
 * record layouts are libfcgi's own (fastcgi.h). */
#ifndef QEVDRK_TESTS_SUPPORT_FCGI_CLIENT_H_
#define QEVDRK_TESTS_SUPPORT_FCGI_CLIENT_H_

#include <fastcgi.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

/* A connection to the unix socket `path`; -1 (errno set) when there is none. */
static inline int FcgiConnect(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Writes all of `data`; 0 when done, -1 when the peer went away or a write failed. */
static inline int FcgiSendAll(int fd, const void* data, size_t size) {
  const char* p = (const char*)data;
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Writes the header of a record of `type` with `length` bytes of content, request id 1. */
static inline int FcgiSendHeader(int fd, int type, size_t length) {
  FCGI_Header h;
  memset(&h, 0, sizeof h);
  h.version = FCGI_VERSION_1;
  h.type = (unsigned char)type;
  h.requestIdB0 = 1;
  h.contentLengthB1 = (unsigned char)(length >> 8);
  h.contentLengthB0 = (unsigned char)(length & 0xff);
  return FcgiSendAll(fd, &h, sizeof h);
}

/* Appends the parameter "NAME=VALUE" in `pair` to `buffer` (of `capacity` bytes, `*used` of
 * them taken), name and value shorter than 128 bytes each: one length byte each. Answers -1
 * when `pair` has no '=', a part is too long, or it does not fit. */
static inline int FcgiAppendParam(unsigned char* buffer, size_t capacity, size_t* used,
                                  const char* pair) {
  const char* eq = strchr(pair, '=');
  if (eq == NULL) return -1;
  const size_t name = (size_t)(eq - pair), value = strlen(eq + 1);
  if (name > 127 || value > 127 || *used + 2 + name + value > capacity) return -1;
  buffer[(*used)++] = (unsigned char)name;
  buffer[(*used)++] = (unsigned char)value;
  memcpy(buffer + *used, pair, name);
  *used += name;
  memcpy(buffer + *used, eq + 1, value);
  *used += value;
  return 0;
}

#endif /* QEVDRK_TESTS_SUPPORT_FCGI_CLIENT_H_ */
