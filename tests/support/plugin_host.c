/* Test host: loads the plug-in given as argv[1] and calls qevmain with the rest of the
 * argument vector, as a runner does. Afterwards it reports on standard error how many bytes
 * of standard input the plug-in left unread ("unread=N"), so tests can tell whether the body
 * was read. */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: plugin_host PLUGIN PROGRAM [ARG...]\n");
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  int (*entry)(int, char**) = (int (*)(int, char**))dlsym(plugin, "qevmain");
  if (!entry) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 2;
  }
  const int result = entry(argc - 2, argv + 2);
  long unread = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = read(0, buffer, sizeof buffer)) > 0) unread += n;
  fprintf(stderr, "unread=%ld\n", unread);
  return result;
}
