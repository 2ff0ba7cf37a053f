// A worker's channel with its master, both halves: the worker's messages to the master, over a
// socket pair of the worker's own, and the master's word to the worker, over a pipe (a byte:
// leave, or answer that it is alive; the pipe's end, when the master is gone: leave as well).
//
// The master holds a copy of each connection on which its worker has taken a request, so
// that it can still answer that client when the worker dies in the middle of a request. A
// copy goes to the master once per connection (SCM_RIGHTS, with the connection's id: a
// number the worker gives it, never 0 and not reused while the master may hold the one
// before); every request on it after the first costs no message at all, as the worker names
// the connection of the request it serves on its board (runner/fcgi_shared.h). The worker
// says which connections it has closed, so that the master drops those copies: with its next
// message, or in a message of their own once kGoneAtOnce are waiting.
#ifndef QEVDRK_RUNNER_FCGI_CHANNEL_H_
#define QEVDRK_RUNNER_FCGI_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qevdrk_fcgi {

// A worker's message to its master.
enum Kind : uint16_t {
  kReady = 1,   // the plug-in is loaded; the worker takes requests
  kConnection,  // the copy of a connection (sent with it) to be known by `value` from now on
  kRetiring,    // leaves after request `value` (or now, if it has none) for `reason`
  kAlive,       // the answer to the master's ping: it is waiting for a connection
  kGone,        // only the connections in `gone`, closed
};

// The master's bytes on the control pipe.
enum Word : char {
  kGo = 1,    // leave after the current request
  kPing = 2,  // answer kAlive
};

// The connections closed that one message carries at most.
constexpr size_t kGoneAtOnce = 8;

// On the wire, a message is its first three members and `gone_count` ids of `gone`.
struct Message {
  uint16_t kind = 0;
  uint16_t gone_count = 0;  // the ids in `gone`, connections the worker has closed
  uint32_t value = 0;       // kConnection: the connection's id; kRetiring: the request's serial
  uint32_t reason = 0;      // kRetiring: a Reason (runner/fcgi_shared.h)
  uint32_t gone[kGoneAtOnce] = {};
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

// The worker's half: its messages, and which of its connections the master holds. Every
// call that sends returns false (errno set) when the master is gone.
class MasterLink {
 public:
  explicit MasterLink(int messages) : messages_(messages) {}

  // Sends the master the copy of connection `fd`, on which a request is about to be served,
  // with the connections closed since the last message; the id it is known by is then in
  // `*id`. Once per connection: the caller keeps the id with the connection.
  bool Share(int fd, uint32_t* id);
  // The connection known by `id` is closed (or about to be): the master drops its copy with
  // the next message, or now when kGoneAtOnce are waiting.
  bool Gone(uint32_t id);
  // Sends a message of `kind` (kReady, kRetiring, kAlive).
  bool Tell(Kind kind, uint32_t value = 0, uint32_t reason = 0);

 private:
  bool Send(Message* m, int fd);

  const int messages_;
  uint32_t last_id_ = 0;
  Message pending_;  // the connections closed that no message has carried yet
};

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
// The next message waiting on `messages`; messages of a wrong size are dropped. A kConnection
// whose copy could not be taken (the master's descriptors exhausted) comes with -1.
Received Receive(int messages, Message* m, int* connection);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_CHANNEL_H_
