// The plug-in's reply as an HTTP response, for the fast mode's HTTP listener: the CGI head it
// writes ("Status: 201 Created", other header lines, an empty line, the body) read into a
// status and the headers to pass on, as a web server in front of a CGI reads it; and the
// listener's 500 as raw HTTP bytes, which the master sends on a connection whose worker died.
#ifndef QEVDRK_RUNNER_HTTP_REPLY_H_
#define QEVDRK_RUNNER_HTTP_REPLY_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qevdrk_http {

struct CgiReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the plug-in's order
  size_t body_at = 0;                                        // where the body begins
};

// Reads the CGI head at the start of `reply` (`size` bytes), lines ending in "\n" or "\r\n":
// "Status: NNN ..." gives the status (200 without one, 302 for a "Location" without one);
// the headers that describe the connection or the framing (Connection, Content-Length,
// Transfer-Encoding, Keep-Alive) are the listener's own and left out, the others kept.
// False when there is no empty line ending the head, a line has no colon, or the status is
// no number from 100 to 999: the reply is then the 500.
bool ParseCgiReply(const char* reply, size_t size, CgiReply* parsed);

// The 500 (qevdrk_host::kFailReply) as a whole HTTP/1.1 response with "Connection: close".
std::string Http500();

}  // namespace qevdrk_http

#endif  // QEVDRK_RUNNER_HTTP_REPLY_H_
