#include "runner/fcgi_answer.h"

#include <fastcgi.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "runner/fcgi_log.h"
#include "runner/fcgi_records.h"
#include "runner/host.h"
#include "runner/http_reply.h"

namespace qevdrk_fcgi {

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    // Null for a signal without an abbreviation, such as a real-time one: 40 gives "died of signal
    // (signal 40)".
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    return "died of " + (abbrev ? "SIG" + std::string(abbrev) : "signal") + " (signal " +
           std::to_string(WTERMSIG(status)) + ")";
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

void Answer500(int fd, uint32_t request_id) {
  std::string records;
  const auto header = [&](int type, size_t length) {
    AppendHeader(&records, type, static_cast<uint16_t>(request_id), length);
  };
  header(FCGI_STDOUT, qevdrk_host::kFailReplySize);
  records.append(qevdrk_host::kFailReply, qevdrk_host::kFailReplySize);
  // The connection ends with this reply, kept by the web server or not: its worker is gone.
  // The closing record keeps nginx from sending another request on it (Connection::End).
  AppendEnd(&records, static_cast<uint16_t>(request_id), false, true);
  if (::send(fd, records.data(), records.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(records.size())) {
    Report(std::string("cannot send the 500 reply: ") + std::strerror(errno));
  }
}

void AnswerHttp500(int fd) {
  static const std::string reply = qevdrk_http::Http500();
  if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(reply.size())) {
    Report(std::string("cannot send the 500 reply: ") + std::strerror(errno));
  }
  // The client reads the reply, then the end: no other copy of the connection is left open.
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qevdrk_fcgi
