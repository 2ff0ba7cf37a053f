/* A FastCGI load for the fast mode's memory benchmark: REQUESTS requests of one body, sent
 * straight to qevdrk-fcgi's socket over CONNECTIONS connections at once (one thread each, a new
 * connection per request, as nginx makes them), each reply checked for CHECK.
 *
 *   fcgi_load SOCKET REQUESTS CONNECTIONS BODY_FILE CHECK NAME=VALUE...
 *
 * Prints "RESULT requests=N failed=F seconds=S rps=R"; exits 1 when a request failed. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/fcgi_client.h"

/* main sets the socket path, check text, body and encoded parameters before it starts a thread;
   the threads then only read them, so these need no lock. g_left and g_failed change while threads
   run, and there g_lock guards both. Each thread takes one request at a time off g_left until none
   remain. main reads g_failed after joining the threads. */
static const char* g_socket;
static const char* g_check;
static char* g_body;
static size_t g_body_size;
static unsigned char g_params[8192];
static size_t g_params_size;
static long g_left;
static long g_failed;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* One read may return fewer bytes than asked, so this loops until size is used up. End of stream
   before that is a failure, like an error; a size of 0 succeeds without reading. */
static int RecvAll(int fd, void* data, size_t size) {
  char* p = data;
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

/* One request; 0 when its reply holds g_check. */
static int Request(void) {
  const int fd = FcgiConnect(g_socket);
  if (fd < 0) return -1;
  unsigned char h[FCGI_HEADER_LEN];
  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  /* The chain stops at the first failed send. The zero-length PARAMS and STDIN records end their
     streams. */
  int failed = FcgiSendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) ||
               FcgiSendAll(fd, &begin, sizeof begin) ||
               FcgiSendHeader(fd, FCGI_PARAMS, g_params_size) ||
               FcgiSendAll(fd, g_params, g_params_size) || FcgiSendHeader(fd, FCGI_PARAMS, 0) ||
               FcgiSendHeader(fd, FCGI_STDIN, g_body_size) ||
               FcgiSendAll(fd, g_body, g_body_size) || FcgiSendHeader(fd, FCGI_STDIN, 0);
  char reply[65536 + 256];
  size_t got = 0;
  int ended = 0;
  while (!failed && !ended) {
    if (RecvAll(fd, h, sizeof h) != 0) break;
    /* The length is big-endian: bytes 1 and 44 give 300. Padding is read too, so that the next
       read starts on a header. */
    const size_t length = ((size_t)h[4] << 8) | h[5], padding = h[6];
    char content[65536 + 256];
    if (RecvAll(fd, content, length + padding) != 0) break;
    /* The strict comparison keeps one byte for the terminating zero. */
    if (h[1] == FCGI_STDOUT && got + length < sizeof reply) {
      memcpy(reply + got, content, length);
      got += length;
    }
    ended = h[1] == FCGI_END_REQUEST;
  }
  close(fd);
  reply[got] = '\0';
  return failed || !ended || strstr(reply, g_check) == NULL ? -1 : 0;
}

static void* Run(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&g_lock);
    /* Test and decrement share one hold of the lock, so two threads cannot both take the last
       request. */
    const int more = g_left > 0;
    if (more) --g_left;
    pthread_mutex_unlock(&g_lock);
    if (!more) return NULL;
    if (Request() != 0) {
      pthread_mutex_lock(&g_lock);
      ++g_failed;
      pthread_mutex_unlock(&g_lock);
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: fcgi_load SOCKET REQUESTS CONNECTIONS BODY_FILE CHECK NAME=VALUE...\n");
    return 2;
  }
  g_socket = argv[1];
  const long requests = atol(argv[2]);
  const int connections = atoi(argv[3]);
  g_check = argv[5];
  FILE* f = fopen(argv[4], "rb");
  if (f == NULL) return 2;
  /* The body goes out as one record, whose 16-bit length can state at most 65535. */
  g_body = malloc(65535);
  g_body_size = fread(g_body, 1, 65535, f);
  fclose(f);
  for (int i = 6; i < argc; ++i) {
    if (FcgiAppendParam(g_params, sizeof g_params, &g_params_size, argv[i]) != 0) return 2;
  }
  g_left = requests;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pthread_t threads[256];
  const int n = connections < 1 ? 1 : connections > 256 ? 256 : connections;
  for (int i = 0; i < n; ++i) pthread_create(&threads[i], NULL, Run, NULL);
  for (int i = 0; i < n; ++i) pthread_join(threads[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  /* The nanosecond difference may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2. */
  const double seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  printf("RESULT requests=%ld failed=%ld seconds=%.1f rps=%.0f\n", requests, g_failed, seconds,
         requests / seconds);
  return g_failed == 0 ? 0 : 1;
}
