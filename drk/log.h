// Log channels. All channels of a process write to one file, "var/log/<name>.log" below the
// working directory, <name> being the name given to Init. One line per message:
//   2026-12-22 13:31:10.123 +0100 4711 qevdrk.metric_cgi 9 message
// (local time with milliseconds and UTC offset, pid, product.channel, level, message).
// Control characters in messages are written as escapes (\n, \t, \r, \xHH), so that no
// message can start a line of its own, and a line is never glued onto an unfinished one (left
// by a process killed while writing, or a full disk). Logging never fails the caller: a log
// that cannot be opened or written loses the line, nothing more. No symbolic link below the
// working directory is followed: a link in place of the log or var/log means no log, and one
// line on standard error. The log is made 0640 in directories made 0750 (less the umask).
// When the file has grown past 16 MiB it is moved to "<name>.log.1" and a new one is started;
// the older ones move on to ".2", ".3" and ".4", the oldest beyond going, so a burst of lines
// (a flood of refusals) leaves the history before it in place. The environment variable
// QEVDRK_LOG_LEVEL (0 to 9), as the process had it when this code was loaded, caps the level that
// Init asks for.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace drk_log {

// The levels that this code writes: a line passes when its level is at most the log's level,
// so a log of level 4 has errors and warnings and leaves out trace and debug lines.
constexpr int kError = 3;    // an operation failed: what, the path, the system's reason
constexpr int kWarning = 4;  // a request refused, a file repaired, input ignored
constexpr int kTrace = 8;    // which function runs
constexpr int kDebug = 9;    // details of a request that went well

// Sets up the process's log: the file name and the highest level that is written (messages
// of a level up to and including `level`, at most QEVDRK_LOG_LEVEL, pass Check). Until it is
// called nothing is logged. It may be called again, once per request in a process that
// serves many: the open log is kept, and checked at the next message against what the path
// names then (another process may have moved it aside, the working directory may be new).
void Init(const std::string& name, int level);

// A log channel. Copies share the same channel.
class Module {
 public:
  Module(const char* name, const char* product);

  // True when messages of `level` are written; ask before formatting a message.
  bool Check(int level) const;

  // Formats the message printf-style and writes it as one line, whatever the level.
  void Write(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// The free-space floor of the log's own file system (which may be another than the spool's):
// while a line would be written below it, none is, so that the log never takes the last of
// the space the spool, the web server and the rest of the machine share. The first line
// refused says so in a line of its own ("the log stops: ..."), and the first line written
// again after it is preceded by one that says the log resumes; both are found from the end of
// the file, so that of many processes (a CGI request each) only one writes each. The space is
// looked at when the log is opened and at most once a second after. No floor until one is
// set; `text` names the setting in those lines.
struct Floor {
  uint64_t bytes = 0;       // when !percent_of
  unsigned percent = 0;     // when percent_of: 0 to 100 of the file system's size
  bool percent_of = false;  // neither bytes nor percent: no floor
  std::string text;         // the setting as given, for the lines
};
void SetFloor(const Floor& floor);

// The maximum size of a log file before it is moved aside.
constexpr long kMaxLogBytes = 16L * 1024 * 1024;
// How many logs moved aside are kept: <name>.log.1 (the newest) to <name>.log.<kKeptLogs>.
constexpr int kKeptLogs = 4;

}  // namespace drk_log

// Writes the line `format` of `level` (one of the constants above) to the channel `module` when
// that level is enabled; the arguments are evaluated only then.
#define DRK_LOG(module, level, format, ...)                                    \
  do {                                                                         \
    if ((module).Check(level)) (module).Write((level), format, ##__VA_ARGS__); \
  } while (0)

// Writes a debug line "<source base name>:<line> <message>" when drk_log::kDebug is enabled.
#define DRK_DEBUG(module, format, ...)                                                        \
  do {                                                                                        \
    if ((module).Check(drk_log::kDebug)) {                                                    \
      (module).Write(drk_log::kDebug, "%s:%d " format, drk_log::SourceName(__FILE__).c_str(), \
                     __LINE__, ##__VA_ARGS__);                                                \
    }                                                                                         \
  } while (0)

namespace drk_log {
// The base name of a source path, for debug lines.
std::string SourceName(const char* path);
}  // namespace drk_log
