#include "runner/fcgi_log.h"

#include <unistd.h>

#include <cstdlib>

#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

int g_log = STDERR_FILENO;  // the runner's log: its standard error (a copy, see main)
std::string g_socket_made;  // the socket, once this runner has made it

}  // namespace

void SetLog(int fd) { g_log = fd; }

int LogDescriptor() { return g_log; }

void Report(const std::string& text) {
  const std::string line = "qevdrk-fcgi: " + text + "\n";
  qevdrk_host::WriteAll(g_log, line.data(), line.size());
}

void RemoveSocketOnDeath(const std::string& path) { g_socket_made = path; }

void Die(const std::string& text) {
  Report(text);
  if (!g_socket_made.empty()) ::unlink(g_socket_made.c_str());
  std::exit(1);
}

}  // namespace qevdrk_fcgi
