/*
 * Turns a request body that comes without a length into one with a length: a memory file as
 * standard input and a matching CONTENT_LENGTH. DeclareBody decides from the environment whether
 * to act, and CopyInput then reads the input to its end under one alarm. Both results are
 * process-wide, so this must run before other code reads the body or its length, as qevdrk-cgi
 * does ahead of DrainLength.
 */
#include "runner/undeclared_body.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runner/host.h"

namespace {

using qevdrk_host::WriteAll;

void OnAlarm(int) {}

// An empty variable counts as absent, as it does in DrainLength.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Copies standard input to `fd`, its first `keep` bytes, and discards the rest. Answers the
// count read, or -1 with `error` set. The alarm set by the caller ends a blocked read.
long long CopyInput(int fd, long long keep, long long drain, std::string* error) {
  static char chunk[65536];
  long long total = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) return total;
    if (n < 0) {
      *error = errno == EINTR
                   ? "the request body did not end in time"
                   : std::string("cannot read the request body: ") + std::strerror(errno);
      return -1;
    }
    // Zero or negative once `keep` bytes are stored; reading still goes on, so `total` counts
    // discarded bytes too. With keep 100000 and reads of 65536 and 50000, the second stores 34464
    // and total becomes 115536.
    const long long room = keep - total;
    if (room > 0) {
      const size_t take = n < room ? static_cast<size_t>(n) : static_cast<size_t>(room);
      if (!WriteAll(fd, chunk, take)) {
        *error = std::string("cannot keep the request body: ") + std::strerror(errno);
        return -1;
      }
    }
    total += n;
    if (total > drain) {
      *error = "the request body is longer than " + std::to_string(drain) + " bytes";
      return -1;
    }
  }
}

}  // namespace

bool DeclareBody(long long keep, long long drain, unsigned seconds, std::string* error) {
  if (Set("CONTENT_LENGTH") || !Set("HTTP_TRANSFER_ENCODING")) return true;
  const int fd = ::memfd_create("body", MFD_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot keep the request body: ") + std::strerror(errno);
    return false;
  }
  // The handler goes in before the alarm starts and out after it is cancelled, since SIGALRM's
  // default action would end the process.
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnAlarm;  // no SA_RESTART: the alarm ends a blocked read
  ::sigaction(SIGALRM, &sa, &old);
  ::alarm(seconds);
  const long long total = CopyInput(fd, keep, drain, error);
  ::alarm(0);
  ::sigaction(SIGALRM, &old, nullptr);
  if (total < 0) {
    ::close(fd);
    return false;
  }
  const long long kept = total < keep ? total : keep;
  // The writes left the offset at the end of the file, and dup2 shares it: without the rewind,
  // descriptor 0 would read as empty.
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::dup2(fd, STDIN_FILENO) < 0) {
    *error = std::string("cannot hand on the request body: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::close(fd);
  ::setenv("CONTENT_LENGTH", std::to_string(kept).c_str(), 1);
  return true;
}
