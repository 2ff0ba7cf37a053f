// A worker's channel with its master, both halves: the worker's messages to the master, over a
// socket pair of the worker's own (a request's message carries a copy of its connection,
// SCM_RIGHTS, so that the master can still answer the client when the worker dies), and the
// master's word to the worker, over a pipe (a byte: leave, or answer that it is alive; the
// pipe's end, when the master is gone: leave as well).
#ifndef QEVDRK_RUNNER_FCGI_CHANNEL_H_
#define QEVDRK_RUNNER_FCGI_CHANNEL_H_

#include <cstdint>
#include <string>

namespace qevdrk_fcgi {

// A worker's message to its master.
enum Kind : uint32_t {
  kReady = 1,  // the plug-in is loaded; the worker takes requests
  kRequest,    // request `serial`, whole, on the connection sent with it, taken now
  kRetiring,   // leaves after its current request (or now, if it has none) for `reason`
  kAlive,      // the answer to the master's ping: it is waiting for a connection
};

// The master's bytes on the control pipe.
enum Word : char {
  kGo = 1,    // leave after the current request
  kPing = 2,  // answer kAlive
};

struct Message {
  uint32_t kind = 0;
  uint32_t serial = 0;
  uint32_t reason = 0;  // a Reason (runner/fcgi_shared.h), for kRetiring
};

// One side's ends of a channel.
struct Channel {
  int messages = -1;  // the master's: receives, non-blocking; the worker's: sends, blocking
  int control = -1;   // the master's: the pipe's writing end; the worker's: its reading end
};

// Makes a channel, every descriptor close-on-exec; false with the cause in `error`. The
// worker's end of the socket pair blocks, so that no message is lost to a full buffer.
bool OpenChannel(Channel* master, Channel* worker, std::string* error);
void CloseChannel(Channel* channel);

// The worker's half.
// Sends `m`, with `connection` when it is not -1; false (errno set) when the master is gone.
bool Tell(int messages, const Message& m, int connection);

// The master's half.
// Tells the worker to go after its current request; false (errno set) when that failed.
bool TellToGo(int control);
// Asks the worker to answer kAlive; false (errno set) when that failed.
bool Ping(int control);

enum class Received {
  kMessage,  // `*m` is a message; `*connection` its connection, or -1 (the caller's to close)
  kNone,     // nothing waiting
  kEnded,    // the worker has ended, or the channel failed
};
// The next message waiting on `messages`; messages of the wrong size are dropped.
Received Receive(int messages, Message* m, int* connection);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_CHANNEL_H_
