/* A static C program that prints the success reply: the cost of starting any program. */
#include <unistd.h>

int main(void) {
  static const char kReply[] = "Content-Type: application/json\n\n{\"status\":\"success\"}\n";
  return write(STDOUT_FILENO, kReply, sizeof kReply - 1) == (ssize_t)(sizeof kReply - 1) ? 0 : 1;
}
