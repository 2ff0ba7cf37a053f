// What the fast mode's master says and answers when a worker ends: the cause of its end in
// words, and the 500 reply, as FastCGI records, for the client of a request it died in.
#ifndef QEVDRK_RUNNER_FCGI_ANSWER_H_
#define QEVDRK_RUNNER_FCGI_ANSWER_H_

#include <cstdint>
#include <string>

namespace qevdrk_fcgi {

// A wait status in words: "died of SIGSEGV (signal 11)", "exited with status 3".
std::string DescribeEnd(int status);

// Sends the 500 reply (runner/host.h) for FastCGI request `request_id` on the connection `fd`:
// the reply on stdout, the end of stdout, the request's end, and the record that tells a web
// server keeping connections that this one closes (runner/fcgi_records.h, AppendEnd): the
// second or later request of a kept connection gets its 500 as the first does. Never blocks;
// a failure is logged.
void Answer500(int fd, uint32_t request_id);
// The same for the HTTP listener: the 500 as an HTTP/1.1 response that closes the connection
// (runner/http_reply.h), and the connection shut down.
void AnswerHttp500(int fd);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_ANSWER_H_
