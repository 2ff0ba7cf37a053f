#include "drk/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drk/date.h"
#include "drk/env.h"
#include "drk/file.h"

namespace drk_log {
namespace {

constexpr char kLogDir[] = "var/log";
constexpr mode_t kDirMode = 0750;   // less the umask
constexpr mode_t kFileMode = 0640;  // less the umask

// The operator's cap on the level, from QEVDRK_LOG_LEVEL (0 to 9) in the environment of the
// process that loads this code: read once at load, so that in a server that loads the
// plug-in once the server's own setting counts, never a request's environment.
int ReadLevelCap() {
  const char* text = std::getenv("QEVDRK_LOG_LEVEL");
  if (!text || !*text) return 9;
  if (text[1] == '\0' && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
  std::fprintf(stderr, "drk_log: QEVDRK_LOG_LEVEL '%s' is no level from 0 to 9; ignored\n", text);
  return 9;
}
const int kLevelCap = ReadLevelCap();

// The process's log. It is opened at the first message and kept open, also from one Init to
// the next (a server calls the plug-in again and again): Init only asks for a check, at the
// next message, that the path still names the open file. So a log moved aside by another
// process, or a new working directory, is noticed once per request at the cost of one stat.
struct ProcessLog {
  std::string path;
  int level = 0;
  bool initialised = false;
  int fd = -1;
  bool verify = false;        // compare the open file with what the path names now
  bool open_failed = false;   // until the next Init
  bool new_line = false;      // the file ends in an unfinished line: start on a new one
  bool ends_stopped = false;  // the file's last line is the floor's stop line
  // The free-space floor: when the space was last looked at (a monotonic second; -1 never),
  // and whether the file system was below it then.
  Floor floor;
  long long space_second = -1;
  bool below = false;
  std::string space_words;  // "N bytes free, below the floor of M bytes (SETTING)"
};

// What the floor's stop line holds after the level: the end of a log that no one writes to
// until there is room again.
constexpr char kStopWords[] = "the log stops: ";

ProcessLog& TheLog() {
  static ProcessLog* log = new ProcessLog;  // never destroyed: channels may log at exit
  return *log;
}

// A process killed in the middle of a line, or a full disk, leaves the last line unfinished;
// the next line must not be glued onto it. Looked at when the log is opened, and once per
// request in a process that serves many.
void LookAtTheEnd(ProcessLog& log, int fd, const struct stat& st) {
  // The last line, as far as a stop line reaches: whether it is one, and whether it ends.
  char tail[256];
  const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - sizeof tail : 0;
  const ssize_t n =
      st.st_size > 0 ? ::pread(fd, tail, static_cast<size_t>(st.st_size - from), from) : 0;
  log.new_line = n > 0 && tail[n - 1] != '\n';
  log.ends_stopped = false;
  if (n > 1 && !log.new_line) {
    const std::string text(tail, static_cast<size_t>(n - 1));
    const size_t start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    log.ends_stopped =
        text.find(std::string(" drk.log 3 ") + kStopWords, start) != std::string::npos;
  }
}

// Opens the log without following a symbolic link anywhere below the working directory.
// Read access is asked for only to look at the last byte; without it the log is still
// written.
int OpenLog(ProcessLog& log) {
  int fd = drk_file::OpenNoFollow(log.path, O_RDWR | O_APPEND | O_CREAT, kFileMode);
  if (fd < 0 && errno == EACCES) fd = drk_file::OpenNoFollow(log.path, O_WRONLY | O_APPEND);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0) LookAtTheEnd(log, fd, st);
  return fd;
}

// Moves a full log aside. Under the file's lock, and only while the path still names the
// file that was opened, so that two processes never both move it (which would throw away
// the log that the first one had just started). A process that finds the lock taken leaves
// the move to its holder instead of waiting for it. The older log is removed before the move
// rather than replaced by it: ext4 writes a file's data out before a rename that replaces
// another file, which made the move of a 16 MiB log take tens of milliseconds.
int RotateIfFull(ProcessLog& log, int fd, const struct stat& st) {
  if (st.st_size < kMaxLogBytes) return fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fd;
  struct stat now;
  if (::fstatat(AT_FDCWD, log.path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
    // The oldest goes; each of the others moves one up into a name now free: .1 to .2, ...
    const auto kept = [&log](int n) { return log.path + "." + std::to_string(n); };
    ::unlink(kept(kKeptLogs).c_str());
    for (int n = kKeptLogs - 1; n >= 1; --n) ::rename(kept(n).c_str(), kept(n + 1).c_str());
    ::rename(log.path.c_str(), kept(1).c_str());
  }
  ::flock(fd, LOCK_UN);
  const int fresh = OpenLog(log);
  if (fresh < 0) return fd;  // keep writing to the old file rather than losing lines
  ::close(fd);
  return fresh;
}

void Complain(const ProcessLog& log, int err) {
  // The log itself cannot say so; standard error goes to the web server's error log.
  if (err == ELOOP || err == ENOTDIR) {
    std::fprintf(stderr,
                 "drk_log: '%s' or a directory above it is a symbolic link or no "
                 "directory; not logging\n",
                 log.path.c_str());
  }
}

int LogFd() {
  ProcessLog& log = TheLog();
  if (log.open_failed) return -1;
  if (log.fd >= 0 && log.verify) {
    log.verify = false;
    struct stat named, open;
    if (::fstatat(AT_FDCWD, log.path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(log.fd, &open) != 0 || named.st_ino != open.st_ino || named.st_dev != open.st_dev) {
      ::close(log.fd);  // moved aside, removed, or another working directory
      log.fd = -1;
    } else {
      LookAtTheEnd(log, log.fd, open);
      log.fd = RotateIfFull(log, log.fd, open);
    }
  }
  if (log.fd >= 0) return log.fd;
  int fd = OpenLog(log);
  if (fd < 0 && errno == ENOENT) {
    try {
      const drk_file::Attrs attrs{kDirMode};
      drk_file::MkDir(kLogDir, &attrs);
    } catch (...) {
    }
    fd = OpenLog(log);
  }
  if (fd < 0) {
    Complain(log, errno);
    log.open_failed = true;
    return -1;
  }
  struct stat st;
  log.fd = ::fstat(fd, &st) == 0 ? RotateIfFull(log, fd, st) : fd;
  // Just opened by its name, and its end looked at: what a check of the kept descriptor
  // would find out, so the next line does not check again.
  log.verify = false;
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

long long MonotonicSecond() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec);
}

// Whether the log's file system is below the floor, looked at once a second at most.
bool BelowFloor(ProcessLog& log, int fd) {
  const Floor& f = log.floor;
  if (!f.percent_of && f.bytes == 0) return false;
  const long long now = MonotonicSecond();
  if (log.space_second >= 0 && now == log.space_second) return log.below;
  log.space_second = now;
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return log.below = false;  // unknown: keep writing
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t limit =
      f.percent_of ? total / 100 * f.percent + total % 100 * f.percent / 100 : f.bytes;
  log.below = free < limit;
  log.space_words = std::to_string(free) + " bytes free on its file system, below the floor of " +
                    std::to_string(limit) + " bytes (" + f.text + ")";
  return log.below;
}

// One line of the log's own, "drk.log" at level 3.
std::string OwnLine(const std::string& words) {
  return drk_date::DateTime().AsDateTime() + " " + std::to_string(drk_env::Pid()) + " drk.log 3 " +
         words + "\n";
}

}  // namespace

void SetFloor(const Floor& floor) {
  ProcessLog& log = TheLog();
  log.floor = floor;
  log.space_second = -1;  // looked at again at the next line
}

struct Module::State {
  std::string prefix;  // "product.channel"
};

void Init(const std::string& name, int level) {
  ProcessLog& log = TheLog();
  const std::string path = drk_file::ConcatPath(kLogDir, name + ".log");
  if (log.fd >= 0 && path != log.path) {
    ::close(log.fd);
    log.fd = -1;
  }
  log.path = path;
  log.level = level < kLevelCap ? level : kLevelCap;
  log.initialised = true;
  log.verify = true;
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
    line += std::to_string(drk_env::Pid());
    line += ' ';
    line += state_->prefix;
    line += ' ';
    line += std::to_string(level);
    line += ' ';
    AppendEscaped(line, message, static_cast<size_t>(n));
    line += '\n';

    const int fd = LogFd();
    if (fd < 0) return;
    ProcessLog& log = TheLog();
    const bool looked = log.space_second != MonotonicSecond();
    if (BelowFloor(log, fd)) {
      // Said once, by whichever process finds the log not yet stopped.
      if (looked && !log.ends_stopped) {
        struct stat st;
        if (::fstat(fd, &st) == 0) LookAtTheEnd(log, fd, st);
        if (!log.ends_stopped) {
          std::string stop =
              OwnLine(kStopWords + log.space_words + "; it resumes when there is room");
          if (log.new_line) stop.insert(stop.begin(), '\n');
          if (drk_file::WriteAll(fd, stop)) log.new_line = false;
          log.ends_stopped = true;
        }
      }
      return;
    }
    if (log.ends_stopped) {
      struct stat st;
      if (::fstat(fd, &st) == 0) LookAtTheEnd(log, fd, st);
      if (log.ends_stopped) line.insert(0, OwnLine("the log resumes: there is room again"));
      log.ends_stopped = false;
    }
    if (log.new_line) {
      line.insert(line.begin(), '\n');
      log.new_line = false;
    }
    // One write per line: with O_APPEND the lines of concurrent processes never mix. A line
    // that is cut short (a full disk) must not have the next one glued onto it.
    if (!drk_file::WriteAll(fd, line)) log.new_line = true;
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

std::string SourceName(const char* path) { return drk_file::SplitPath(path).second; }

}  // namespace drk_log
