/*
 * Reads a file through a 4096-byte buffer in a shared State, so copies of a stream advance one
 * common position. Read and GetLine both consume the bytes between begin and end and refill only
 * when that range is empty, so calls to them can be mixed.
 */
#include "drk/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drk/err.h"

namespace drk_stream {

struct Stream::State {
  explicit State(std::string p) : path(std::move(p)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  // Overwrites the buffer, so every byte in it must be consumed first. The range is emptied before
  // the read, so a throw leaves no stale bytes.
  bool Fill() {
    begin = 0;
    end = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw drk_err::SystemError("drk_stream", "read", path, errno);
      end = static_cast<size_t>(n);
      return n > 0;
    }
  }
  std::string path;
  int fd = -1;
  size_t begin = 0;
  size_t end = 0;
  char buffer[4096];
};

Stream::Stream(const std::string& path, Mode mode) : state_(std::make_shared<State>(path)) {
  if (mode != kIn) throw drk_err::Error("drk_stream", "unsupported open mode");
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) throw drk_err::SystemError("drk_stream", "open", path, errno);
}

size_t Stream::Read(char* out, size_t size) {
  State& s = *state_;
  if (s.begin == s.end && !s.Fill()) return 0;
  const size_t n = std::min(size, s.end - s.begin);
  std::memcpy(out, s.buffer + s.begin, n);
  s.begin += n;
  return n;
}

InStream::InStream(const std::string& path, Mode mode) : Stream(path, mode) {}

bool GetLine(Stream& stream, std::string& line, char delim, bool clear) {
  Stream::State& s = *stream.state_;
  if (s.begin == s.end && !s.Fill()) return false;
  // Cleared only once a byte is known to be there, which keeps the line unchanged at the end.
  if (clear) line.clear();
  for (;;) {
    const char* start = s.buffer + s.begin;
    const void* found = std::memchr(start, delim, s.end - s.begin);
    if (found) {
      const size_t n = static_cast<const char*>(found) - start;
      line.append(start, n);
      s.begin += n + 1;
      return true;
    }
    line.append(start, s.end - s.begin);
    // A line may span several refills; at the end of input, what was gathered is the last line.
    if (!s.Fill()) return true;
  }
}

}  // namespace drk_stream
