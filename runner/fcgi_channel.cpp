/*
 * Sends each message as one packet of a socket pair, cut to the ids it really carries. Share, Gone
 * and Tell all go through Send, which attaches the closed ids gathered in pending_ to whatever
 * message leaves next. Receive recomputes the same size from the packet's own count and accepts
 * the message only if the two agree.
 */
#include "runner/fcgi_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qevdrk_fcgi {

bool OpenChannel(Channel* master, Channel* worker, std::string* error) {
  int pair[2], control[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(control, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  // Both ends were created non-blocking; this clears the flag on the worker's end alone, as each
  // end has its own status flags.
  if (::fcntl(pair[1], F_SETFL, 0) != 0) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    for (int fd : {pair[0], pair[1], control[0], control[1]}) ::close(fd);
    return false;
  }
  master->messages = pair[0];
  master->control = control[1];
  worker->messages = pair[1];
  worker->control = control[0];
  return true;
}

// Setting the fields to -1 makes a second call harmless, where a stale number could close an
// unrelated descriptor.
void CloseChannel(Channel* channel) {
  if (channel->messages >= 0) ::close(channel->messages);
  if (channel->control >= 0) ::close(channel->control);
  channel->messages = -1;
  channel->control = -1;
}

namespace {

// The bytes of `m` on the wire: its head and the ids it carries.
size_t WireSize(const Message& m) {
  // The fixed members take 12 bytes, so a message with 3 ids is 12 + 3 * 4 = 24 bytes.
  return offsetof(Message, gone) + m.gone_count * sizeof m.gone[0];
}

}  // namespace

bool MasterLink::Send(Message* m, int fd) {
  // The connections closed so far go with it.
  m->gone_count = pending_.gone_count;
  std::memcpy(m->gone, pending_.gone, sizeof m->gone);
  struct iovec iov = {m, WireSize(*m)};
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // A packet goes out whole or not at all, so a retry after a signal cannot duplicate part of it.
  while (::sendmsg(messages_, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return false;
  }
  // Cleared only after a successful send: on failure the ids stay for the next message.
  pending_.gone_count = 0;
  return true;
}

bool MasterLink::Share(int fd, uint32_t* id) {
  // After 4294967295 the counter wraps to 0, which means "not shared", so it steps on to 1.
  if (++last_id_ == 0) ++last_id_;
  Message m;
  m.kind = kConnection;
  m.value = last_id_;
  if (!Send(&m, fd)) return false;
  *id = last_id_;
  return true;
}

bool MasterLink::Gone(uint32_t id) {
  if (id == 0) return true;
  if (pending_.gone_count < kGoneAtOnce) pending_.gone[pending_.gone_count++] = id;
  if (pending_.gone_count < kGoneAtOnce) return true;
  Message m;
  m.kind = kGone;
  return Send(&m, -1);
}

bool MasterLink::Tell(Kind kind, uint32_t value, uint32_t reason) {
  Message m;
  m.kind = kind;
  m.value = value;
  m.reason = reason;
  return Send(&m, -1);
}

bool TellToGo(int control) {
  const char byte = kGo;
  return ::write(control, &byte, 1) == 1;
}

bool Ping(int control) {
  const char byte = kPing;
  return ::write(control, &byte, 1) == 1;
}

Received Receive(int messages, Message* m, int* connection) {
  for (;;) {
    // Rebuilt on every round, because recvmsg overwrites the lengths in msg.
    struct iovec iov = {m, sizeof *m};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(messages, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Received::kNone;
    if (n <= 0) return Received::kEnded;
    int fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    // The length is checked first, so that gone_count is known to have been received before it is
    // used.
    if (static_cast<size_t>(n) < offsetof(Message, gone) || m->gone_count > kGoneAtOnce ||
        static_cast<size_t>(n) != WireSize(*m)) {
      // A descriptor that came with a dropped message is already open here and would leak.
      if (fd >= 0) ::close(fd);
      continue;
    }
    *connection = fd;
    return Received::kMessage;
  }
}

}  // namespace qevdrk_fcgi
