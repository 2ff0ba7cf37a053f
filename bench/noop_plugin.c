/* A plug-in that does nothing but print the success reply: the cost of loading a plug-in,
 * the baseline of the request benchmarks. */
#include <unistd.h>

__attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  static const char kReply[] = "Content-Type: application/json\n\n{\"status\":\"success\"}\n";
  return write(STDOUT_FILENO, kReply, sizeof kReply - 1) == (ssize_t)(sizeof kReply - 1) ? 0 : 1;
}
