// Buffered input from a file.
#pragma once

#include <memory>
#include <string>

namespace drk_stream {

enum Mode { kIn = 1 };

// A stream over an open file. Copies share the same open file; the last copy closes it.
class Stream {
 public:
  // Reads up to `size` bytes into `out`; answers the count, 0 at the end of the input.
  // Throws drk_err::Error on a read error.
  size_t Read(char* out, size_t size);

 protected:
  Stream(const std::string& path, Mode mode);

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend bool GetLine(Stream&, std::string&, char, bool);
};

// A stream that reads the file at `path`; throws drk_err::Error when it cannot be opened.
class InStream : public Stream {
 public:
  InStream(const std::string& path, Mode mode);
};

// Reads the next line, up to `delim` (which is consumed but not stored), into `line`; with
// `clear` true `line` is emptied first, otherwise the text is added to it. A last line
// without `delim` counts as a line. Answers false, with `line` unchanged, when the input
// holds no more bytes.
bool GetLine(Stream& stream, std::string& line, char delim, bool clear);

}  // namespace drk_stream
