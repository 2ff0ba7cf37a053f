#include "runner/fcgi_log.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

int g_log = STDERR_FILENO;  // the runner's log: its standard error (a copy, see main)
std::string g_socket_made;  // the socket, once this runner has made it
int g_stamped = -1;         // whether lines carry their time: -1 not yet known

// Whether `fd` is the journal's stream: systemd names the stream it gives a service's standard
// error (or output) in JOURNAL_STREAM, as "DEVICE:INODE".
bool IsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  struct stat st;
  return stream && std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(fd, &st) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

// "2026-12-22 13:31:10.123 +0100 ", now.
std::string Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  char date[32], zone[8], text[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::snprintf(text, sizeof text, "%s.%03ld %s ", date, ts.tv_nsec / 1000000, zone);
  return text;
}

}  // namespace

void SetLog(int fd) {
  g_log = fd;
  g_stamped = IsJournal(fd) ? 0 : 1;
}

int LogDescriptor() { return g_log; }

void Report(const std::string& text) {
  if (g_stamped < 0) g_stamped = IsJournal(g_log) ? 0 : 1;
  const std::string line = (g_stamped ? Now() : std::string()) + "qevdrk-fcgi: " + text + "\n";
  // A worker leaves SIGPIPE at its default for the requests it serves, so a line to a log
  // whose reader is gone (a pipe) would kill it: the signal is held blocked over the write and
  // taken back when the write raised it, and the line is lost with EPIPE instead. The master
  // ignores SIGPIPE; this costs it nothing more than the two calls a line.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const bool held = ::sigprocmask(SIG_BLOCK, &pipe, &old) == 0;
  if (!qevdrk_host::WriteAll(g_log, line.data(), line.size()) && errno == EPIPE && held &&
      !sigismember(&old, SIGPIPE)) {
    // Not blocked before: a SIGPIPE waiting now is the write's own.
    const struct timespec none = {0, 0};
    ::sigtimedwait(&pipe, nullptr, &none);
  }
  if (held) ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

void RemoveSocketOnDeath(const std::string& path) { g_socket_made = path; }

void Die(const std::string& text) {
  Report(text);
  if (!g_socket_made.empty()) ::unlink(g_socket_made.c_str());
  std::exit(1);
}

}  // namespace qevdrk_fcgi
