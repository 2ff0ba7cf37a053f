/* Runs a program as a web server's CGI and records what it cost: the web server runs this in
 * its place (the same standard input, output and environment are passed on), and once the
 * program has ended, one line goes to LOG (appended, one write, so that concurrent requests
 * never mix their lines):
 *   "exec maxrss_kib=K start_us=S end_us=E status=X"
 * with the program's peak resident set (wait4) and its start and end, microseconds of the
 * real-time clock, from which the reader sees how many of them ran at once. Exits with the
 * program's status.
 *
 *   peak_exec LOG PROGRAM [ARG...] */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long NowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak_exec LOG PROGRAM [ARG...]\n");
    return 2;
  }
  const long long start = NowUs();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    fprintf(stderr, "peak_exec: cannot start %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 1;
  }
  char line[160];
  const int n =
      snprintf(line, sizeof line, "exec maxrss_kib=%ld start_us=%lld end_us=%lld status=%d\n",
               usage.ru_maxrss, start, NowUs(), status);
  const int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)!write(fd, line, (size_t)n);
    close(fd);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
