#include "drk/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "drk/date.h"
#include "drk/file.h"

namespace drk_log {
namespace {

constexpr char kLogDir[] = "var/log";

// The process's log. It is opened at the first message and kept open until the process
// ends, so a request pays for one open however many lines it writes.
struct ProcessLog {
  std::string path;
  int level = 0;
  bool initialised = false;
  int fd = -1;
  bool open_failed = false;
};

ProcessLog& TheLog() {
  static ProcessLog* log = new ProcessLog;  // never destroyed: channels may log at exit
  return *log;
}

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Moves a full log aside. Under the file's lock, and only while the path still names the
// file that was opened, so that two processes never both move it (which would throw away
// the log that the first one had just started).
int RotateIfFull(ProcessLog& log, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < kMaxLogBytes) return fd;
  if (::flock(fd, LOCK_EX) != 0) return fd;
  struct stat now;
  if (::stat(log.path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
    const std::string old = log.path + ".1";
    ::rename(log.path.c_str(), old.c_str());
  }
  ::flock(fd, LOCK_UN);
  const int fresh = OpenAppend(log.path);
  if (fresh < 0) return fd;  // keep writing to the old file rather than losing lines
  ::close(fd);
  return fresh;
}

int LogFd() {
  ProcessLog& log = TheLog();
  if (log.fd >= 0 || log.open_failed) return log.fd;
  int fd = OpenAppend(log.path);
  if (fd < 0 && errno == ENOENT) {
    try {
      drk_file::MkDir(kLogDir, nullptr);
    } catch (...) {
    }
    fd = OpenAppend(log.path);
  }
  if (fd < 0) {
    log.open_failed = true;
    return -1;
  }
  log.fd = RotateIfFull(log, fd);
  return log.fd;
}

void AppendEscaped(std::string& out, const char* text, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

struct Module::State {
  std::string prefix;  // "product.channel"
};

void Init(const std::string& name, int level) {
  ProcessLog& log = TheLog();
  const std::string path = drk_file::ConcatPath(kLogDir, name + ".log");
  if (log.fd >= 0) {  // opened again, relative to the working directory of now
    ::close(log.fd);
    log.fd = -1;
  }
  log.path = path;
  log.level = level;
  log.initialised = true;
  log.open_failed = false;
}

Module::Module(const char* name, const char* product) {
  auto state = std::make_shared<State>();
  state->prefix = std::string(product) + "." + name;
  state_ = std::move(state);
}

bool Module::Check(int level) const {
  const ProcessLog& log = TheLog();
  return log.initialised && level <= log.level;
}

void Module::Write(int level, const char* format, ...) const {
  try {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::vector<char> large;
    const char* message = small;
    if (n >= static_cast<int>(sizeof small)) {
      large.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(large.data(), large.size(), format, again);
      message = large.data();
    }
    va_end(again);
    if (n < 0) return;

    std::string line;
    line.reserve(static_cast<size_t>(n) + 64);
    line += drk_date::DateTime().AsDateTime();
    line += ' ';
    line += std::to_string(::getpid());
    line += ' ';
    line += state_->prefix;
    line += ' ';
    line += std::to_string(level);
    line += ' ';
    AppendEscaped(line, message, static_cast<size_t>(n));
    line += '\n';

    const int fd = LogFd();
    if (fd < 0) return;
    // One write per line: with O_APPEND the lines of concurrent processes never mix.
    drk_file::WriteAll(fd, line);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

std::string SourceName(const char* path) { return drk_file::SplitPath(path).second; }

}  // namespace drk_log
