/*
 * Carries fixed-size records from a worker up to its master over a socket pair, and single bytes
 * back down over a pipe. OpenChannel deals out the four descriptors so that each side holds one
 * end of both. Tell packs a Message and an optional descriptor into one record, which Receive
 * unpacks at the other end. Nothing is kept here between calls.
 */
#include "runner/fcgi_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  // Clears O_NONBLOCK on the worker's end alone, as each end has its own status flags;
  // close-on-exec is a descriptor flag and stays set.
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

void CloseChannel(Channel* channel) {
  if (channel->messages >= 0) ::close(channel->messages);
  if (channel->control >= 0) ::close(channel->control);
  // With -1 stored, a second call closes nothing, even if the old numbers have been reused.
  channel->messages = -1;
  channel->control = -1;
}

bool Tell(int messages, const Message& m, int connection) {
  Message copy = m;
  struct iovec iov = {&copy, sizeof copy};
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (connection >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &connection, sizeof connection);
  }
  // A SOCK_SEQPACKET record goes whole or not at all, so only an interrupted call is repeated.
  // MSG_NOSIGNAL turns a vanished master into EPIPE instead of SIGPIPE.
  while (::sendmsg(messages, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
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
    // Zero means the other end is closed.
    if (n <= 0) return Received::kEnded;
    int fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    if (n != sizeof *m) {
      // The kernel has already installed the descriptor here, so dropping its record without
      // closing it would leak it.
      if (fd >= 0) ::close(fd);
      continue;
    }
    *connection = fd;
    return Received::kMessage;
  }
}

}  // namespace qevdrk_fcgi
