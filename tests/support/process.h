// Test support: temporary panel roots and the plug-in run in a fresh process.
#pragma once

#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

namespace test {

// A fresh directory below $TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `dir` the working directory of the process until the object goes, for code that
// works relative to it (the log, the token file, the spool).
class WorkIn {
 public:
  explicit WorkIn(const std::string& dir);
  ~WorkIn();
  WorkIn(const WorkIn&) = delete;
  WorkIn& operator=(const WorkIn&) = delete;

 private:
  int old_ = -1;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// The lines of `text`, without their newlines; a last line without one is kept as is.
std::vector<std::string> Lines(const std::string& text);
// Names in directory `dir` (without "." and "..").
std::vector<std::string> ListDir(const std::string& dir);

// Tokens accepted by TempPanel's token file, with their levels.
inline constexpr char kToken2[] = "token-level-2";
inline constexpr char kToken3[] = "token-level-3";
inline constexpr char kToken1[] = "token-level-1";
inline constexpr char kToken0[] = "token-level-0";
inline constexpr char kTokenNeg[] = "token-level-minus-1";

// A panel root with a token file holding the tokens above.
class TempPanel : public TempDir {
 public:
  TempPanel();
  std::string spool_dir() const { return *this / "var/qevdrk_metric"; }
  std::string spool_file() const { return *this / "var/qevdrk_metric/metric.tmp"; }
  std::string log() const { return ReadFile(*this / "var/log/metric_cgi.log"); }
};

struct Request {
  std::string body;
  // Environment of the process; HTTP_AUTHORIZATION, CONTENT_LENGTH and REMOTE_ADDR are set
  // from `token`, the body's size and "192.0.2.7" unless given here (an empty value unsets).
  std::map<std::string, std::string> env;
  std::string token = kToken2;
  // Clock of the process, in seconds since the epoch, through libfaketime; 0 for the real one.
  long fake_time = 0;
  // A file size limit (RLIMIT_FSIZE) for the process; 0 for none.
  rlim_t file_size_limit = 0;
  // A fault to make in the process, through the preloaded fault shim: see
  // tests/support/fault_shim.c for "<call>:<name>:<nth>:<action>". Empty for none.
  std::string fault;
  // Makes file permission bits bind on the process also when the tests run as root, by
  // dropping the capabilities that override them (see PermissionsCanBind).
  bool honour_permissions = false;
};

struct Reply {
  std::string out;       // standard output, byte for byte
  std::string err;       // standard error
  int status = -1;       // exit status, or 128 + signal
  long unread = -1;      // bytes of the body that the plug-in left on standard input
  long max_rss_kib = 0;  // the process's peak resident memory
};

// Runs the built plug-in once, in a new process working in `root`.
Reply RunPlugin(const std::string& root, const Request& request);

// Runs `argv` (argv[0] the program's path) in a new process working in `cwd`, with the
// environment, standard input, clock and limits that `request` gives.
Reply RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const Request& request);

// Runs the built operator tool qevdrk-spool with `args`, in `cwd`, its clock at `fake_time`
// (seconds since the epoch; 0 for the real clock).
Reply RunSpoolTool(const std::vector<std::string>& args, const std::string& cwd, long fake_time = 0,
                   const std::string& fault = "");
// The same with the environment, clock and limits that `request` gives.
Reply RunSpoolTool(const std::vector<std::string>& args, const std::string& cwd,
                   const Request& request);

// True when a process started with Request::honour_permissions is refused a file that its
// mode refuses: always for a user other than root, for root only where the capabilities that
// override permission bits can be dropped.
bool PermissionsCanBind();

inline constexpr char kSuccessReply[] =
    "Content-Type: application/json\n\n{\"status\":\"success\"}\n";
// The error reply for `message` as HTTP 200, with no Status line (QEVDRK_REFUSAL_STATUS=200).
std::string ErrorReply(const std::string& message);
// The same under a Status line of `status` (400, 405, 413, 415 or 500).
std::string ErrorReply(int status, const std::string& message);
// The refusal of a caller: 401, or 403 for a known token of too low a level, with its
// WWW-Authenticate challenge and `error` in it ("invalid_token", "insufficient_scope"; none
// when empty).
std::string AccessDeniedReply(int status, const std::string& error = "");
// The error reply for `message` with status 503 and Retry-After: what the client may send again.
std::string UnavailableReply(const std::string& message, int retry_after);
// The replies for a failed save and for a spool below its free-space floor.
std::string NotStoredReply(bool batch = false);
std::string SpoolFullReply();

}  // namespace test
