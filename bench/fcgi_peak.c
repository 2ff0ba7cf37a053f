/* The peak memory of a fast-mode worker serving one request: starts the fast runner (with this
 * program's environment, which names its socket in QEVDRK_SOCKET), sends it one request of
 * BODY_FILE, reads the reply, stops the runner with SIGTERM and reaps it. A process's rusage
 * from wait4 carries the largest peak resident set of it and of every descendant it reaped,
 * and the runner's master reaps every worker before it exits: so the figure is the peak of the
 * worker that served the request (the master, which never loads the plug-in, stays below it).
 * Start the runner with QEVDRK_WORKERS=1, so that the one worker there is serves the request.
 *
 *   fcgi_peak SOCKET BODY_FILE RUNNER NAME=VALUE...
 *
 * NAME=VALUE are the request's FastCGI parameters. Prints
 * "peak status=S maxrss_kib=K reply_bytes=B"; exits 1 when the runner did not start, the
 * request got no complete reply, or the runner did not exit 0. Bounded: 60 s in all. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/fcgi_client.h"

static pid_t g_runner;

static void OnAlarm(int sig) {
  (void)sig;
  if (g_runner > 0) kill(g_runner, SIGKILL);
  static const char text[] = "fcgi_peak: no end within 60 s\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(1);
}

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

static char* ReadFile(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return NULL;
  char* data = malloc((size_t)st.st_size + 1);
  *size = fread(data, 1, (size_t)st.st_size, f);
  fclose(f);
  return *size == (size_t)st.st_size ? data : NULL;
}

/* Sends one request; answers its HTTP status (200 when the reply names none), -1 on failure. */
static int Request(const char* socket_path, const char* body, size_t body_size,
                   const unsigned char* params, size_t params_size, size_t* reply_bytes) {
  int fd = -1;
  for (int i = 0; i < 400 && fd < 0; ++i) { /* the runner's socket, up to 20 s */
    fd = FcgiConnect(socket_path);
    if (fd < 0) usleep(50000);
  }
  if (fd < 0) return -1;
  FCGI_BeginRequestBody begin;
  memset(&begin, 0, sizeof begin);
  begin.roleB0 = FCGI_RESPONDER;
  int failed = FcgiSendHeader(fd, FCGI_BEGIN_REQUEST, sizeof begin) ||
               FcgiSendAll(fd, &begin, sizeof begin) ||
               FcgiSendHeader(fd, FCGI_PARAMS, params_size) ||
               FcgiSendAll(fd, params, params_size) || FcgiSendHeader(fd, FCGI_PARAMS, 0);
  /* The body in records of at most 32 KiB; a runner that answers early may stop reading. */
  for (size_t at = 0; !failed && at < body_size; at += 32768) {
    const size_t n = body_size - at < 32768 ? body_size - at : 32768;
    failed = FcgiSendHeader(fd, FCGI_STDIN, n) || FcgiSendAll(fd, body + at, n);
  }
  if (!failed) failed = FcgiSendHeader(fd, FCGI_STDIN, 0);
  static char reply[1 << 16];
  size_t got = 0;
  int ended = 0;
  unsigned char h[FCGI_HEADER_LEN];
  while (!ended && RecvAll(fd, h, sizeof h) == 0) {
    const size_t length = ((size_t)h[4] << 8) | h[5], padding = h[6];
    static char content[65536 + 256];
    if (RecvAll(fd, content, length + padding) != 0) break;
    if (h[1] == FCGI_STDOUT && got + length < sizeof reply) {
      memcpy(reply + got, content, length);
      got += length;
    }
    ended = h[1] == FCGI_END_REQUEST;
  }
  close(fd);
  reply[got] = '\0';
  *reply_bytes = got;
  if (!ended) return -1;
  /* The status line among the headers, before the first empty line. */
  char* end = strstr(reply, "\r\n\r\n");
  if (end == NULL) end = strstr(reply, "\n\n");
  if (end != NULL) *end = '\0';
  const char* status = strstr(reply, "Status: ");
  return status != NULL ? atoi(status + 8) : 200;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: fcgi_peak SOCKET BODY_FILE RUNNER NAME=VALUE...\n");
    return 2;
  }
  size_t body_size = 0;
  char* body = ReadFile(argv[2], &body_size);
  if (body == NULL) {
    fprintf(stderr, "fcgi_peak: cannot read %s\n", argv[2]);
    return 2;
  }
  static unsigned char params[8192];
  size_t params_size = 0;
  for (int i = 4; i < argc; ++i) {
    if (FcgiAppendParam(params, sizeof params, &params_size, argv[i]) != 0) return 2;
  }
  signal(SIGALRM, OnAlarm);
  alarm(60);
  unlink(argv[1]);
  g_runner = fork();
  if (g_runner < 0) return 1;
  if (g_runner == 0) {
    execl(argv[3], argv[3], (char*)NULL);
    fprintf(stderr, "fcgi_peak: cannot start %s: %s\n", argv[3], strerror(errno));
    _exit(127);
  }
  size_t reply_bytes = 0;
  const int status = Request(argv[1], body, body_size, params, params_size, &reply_bytes);
  kill(g_runner, SIGTERM);
  int wstatus = 0;
  struct rusage usage;
  while (wait4(g_runner, &wstatus, 0, &usage) < 0) {
    if (errno != EINTR) return 1;
  }
  g_runner = 0;
  printf("peak status=%d maxrss_kib=%ld reply_bytes=%zu\n", status, usage.ru_maxrss, reply_bytes);
  if (status < 0) fprintf(stderr, "fcgi_peak: no complete reply\n");
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    fprintf(stderr, "fcgi_peak: the runner ended with status %d\n", wstatus);
    return 1;
  }
  return status < 0 ? 1 : 0;
}
