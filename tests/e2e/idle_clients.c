// Idle clients for the end-to-end tests: opens COUNT connections to 127.0.0.1:PORT that send
// nothing (or, with "partial", the first line of a request and no more), prints
// "open N" once they are made, and holds them until standard input ends or SECONDS have
// passed; then it prints "still open N" (those the server has not closed) and exits.
//   idle_clients PORT COUNT SECONDS [partial]
// Raises its own RLIMIT_NOFILE as far as needed and allowed. Exit status: 0, or 2 for bad
// usage or a system call that failed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "partial") != 0)) {
    fprintf(stderr, "usage: idle_clients PORT COUNT SECONDS [partial]\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const int count = atoi(argv[2]);
  const int seconds = atoi(argv[3]);
  const int partial = argc == 5;
  if (port <= 0 || port > 65535 || count <= 0 || seconds <= 0) {
    fprintf(stderr, "idle_clients: bad PORT, COUNT or SECONDS\n");
    return 2;
  }
  // A hard bound, whatever happens below.
  alarm((unsigned)seconds + 30);

  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)count + 64) {
    limit.rlim_cur = (rlim_t)count + 64;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
    }
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Non-blocking connects: a server that no longer accepts leaves them pending in its
  // backlog, which must not stall the test.
  struct pollfd* fds = calloc((size_t)count, sizeof *fds);
  if (!fds) return 2;
  int made = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fprintf(stderr, "idle_clients: socket: %s (after %d)\n", strerror(errno), made);
      return 2;
    }
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
      fprintf(stderr, "idle_clients: connect: %s (after %d)\n", strerror(errno), made);
      return 2;
    }
    fds[i].fd = fd;
    fds[i].events = POLLOUT;
    ++made;
  }
  // Waits up to 10 seconds for the connections to be established.
  int open = 0;
  const double connect_deadline = Now() + 10;
  while (Now() < connect_deadline) {
    open = 0;
    for (int i = 0; i < count; ++i) {
      if (fds[i].events == 0) {
        ++open;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      struct pollfd one = {fds[i].fd, POLLOUT, 0};
      if (poll(&one, 1, 0) == 1 && getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0) {
        fds[i].events = 0;
        ++open;
        if (partial) {
          static const char kLine[] = "POST /metric HTTP/1.1\r\n";
          if (send(fds[i].fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL) < 0) --open;
        }
      }
    }
    if (open == count) break;
    usleep(20000);
  }
  printf("open %d\n", open);
  fflush(stdout);

  // Holds them until standard input ends or the time is up.
  const double end = Now() + seconds;
  for (;;) {
    const double left = end - Now();
    if (left <= 0) break;
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    const int n = poll(&in, 1, (int)(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  // Those the server has not closed: no end of file or error pending on them.
  int still = 0;
  for (int i = 0; i < count; ++i) {
    char byte;
    const ssize_t n = recv(fds[i].fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++still;
    close(fds[i].fd);
  }
  printf("still open %d\n", still);
  free(fds);
  return 0;
}
