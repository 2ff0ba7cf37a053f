// fork_ceiling: how many processes per second this machine can fork, run and reap when each
// does nothing at all, from a process that has the plug-in loaded as the fast mode's acceptors
// have. One parent per CPU forks a child that exits at once and reaps it, over and over, so
// every CPU does nothing else. No design with a process per request serves more requests per
// second than this on the same machine, before any web server or client takes its share.
//
//   fork_ceiling PLUGIN SECONDS
//
// Prints "RESULT rate=<processes per second> parents=<N> us_per_process=<CPU time each>".
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fork_ceiling PLUGIN SECONDS\n");
    return 2;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == NULL) {
    fprintf(stderr, "fork_ceiling: %s\n", dlerror());
    return 1;
  }
  const double seconds = atof(argv[2]);
  const long parents = sysconf(_SC_NPROCESSORS_ONLN) > 0 ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
  int counts[2];
  if (pipe(counts) != 0) return 1;
  for (long p = 0; p < parents; ++p) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) continue;
    long n = 0;
    const double end = Now() + seconds;
    while (Now() < end) {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      if (child < 0 || waitpid(child, NULL, 0) != child) _exit(1);
      ++n;
    }
    _exit(write(counts[1], &n, sizeof n) == sizeof n ? 0 : 1);
  }
  long total = 0;
  for (long p = 0; p < parents; ++p) {
    long n = 0;
    if (read(counts[0], &n, sizeof n) != sizeof n) return 1;
    total += n;
  }
  while (wait(NULL) > 0) {
  }
  if (total == 0) return 1;
  printf("RESULT rate=%.0f parents=%ld us_per_process=%.1f\n", (double)total / seconds, parents,
         (double)parents * seconds * 1e6 / (double)total);
  return 0;
}
