// qevdrk-cgi: the CGI program that a web server starts for each request. It loads the
// plug-in, calls its `int qevmain(int argc, char** argv)` once with the runner's own argument
// vector, and exits.
//
// Settings, read from the runner's own environment, which the web server configuration sets
// (a request cannot set them: request headers reach a CGI only as HTTP_* variables):
//   QEVDRK_ROOT    the panel root, an absolute path; required. The plug-in runs with it as its
//                  working directory (etc/qevdrk_tokens, var/qevdrk_metric, var/log below it).
//   QEVDRK_PLUGIN  the plug-in, an absolute path; default "metric_cgi.so" in the directory of
//                  the runner's executable.
//   QEVDRK_MAX_MEMORY  the memory a request may take, bytes (K, M or G suffix), default 256M,
//                  0 for none: held while qevmain runs, see runner/memory_ceiling.h. A web
//                  server starts CGI processes without a bound of their own, so the bound of
//                  one process is what keeps a few requests from taking the machine's memory.
// Nothing of the request (path, query, headers) takes part in choosing either. A plug-in that
// someone other than root or the runner's own user could have changed (the file or a directory
// above it writable by others, or owned by another user) is refused: see runner/host.h.
//
// The reply: what the plug-in writes to standard output is kept in a memory file until
// qevmain has returned, then sent on in one piece. When the runner cannot give the request to
// the plug-in (bad setting, plug-in not loadable, no qevmain) or qevmain does not return
// (an exception, a fatal signal), whatever the plug-in wrote is dropped and the reply is a
// short "Status: 500" one instead, with the cause as one line on standard error, which the web
// server keeps in its error log. So the web server never gets a partial reply followed by a
// second one.
//
// A body without CONTENT_LENGTH (Apache's chunked bodies) is read whole first and handed to
// the plug-in with its length; see runner/undeclared_body.h.
//
// The body: after qevmain, the runner reads and discards what is left of the declared body
// (at most kDrainLimit bytes, for at most kDrainSeconds). A web server that is still writing
// the body of a refused request into the pipe would otherwise see the pipe break and fail the
// reply (fcgiwrap answers 502 then).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "runner/body_limits.h"
#include "runner/host.h"
#include "runner/memory_ceiling.h"
#include "runner/undeclared_body.h"

namespace {

using qevdrk_host::WriteAll;

// Bodies up to this size are drained whole (runner/body_limits.h): above the plug-in's own
// limit, so that a body which the plug-in refuses for its size is drained too.
constexpr long long kDrainLimit = static_cast<long long>(qevdrk_host::kBodyDrained);
// A web server hands the CGI a body it has already received, so draining it is quick; the
// bound only keeps a stalled pipe from holding the process.
constexpr unsigned kDrainSeconds = 10;
// A body that comes without CONTENT_LENGTH (Apache's chunked bodies) is read whole before the
// plug-in runs, its first bytes kept up to the plug-in's limit plus one, so that the plug-in
// refuses a longer one by its length. It comes from the client as it sends it, so the time
// bound is the web server's own (Apache's Timeout defaults to 60 seconds).
constexpr long long kUndeclaredKeep = static_cast<long long>(qevdrk_host::kBodyKept);
constexpr unsigned kUndeclaredSeconds = 60;

constexpr char kName[] = "qevdrk-cgi";
// The settings as `qevdrk-cgi --help` prints them; the manual page, qevdrk-cgi(8), lists the
// same ones (a test compares the two).
constexpr char kHelp[] =
    "Usage: qevdrk-cgi          (started by a web server as a CGI program)\n"
    "       qevdrk-cgi --help\n"
    "\n"
    "Loads the plug-in and hands it the request: calls its qevmain once in the panel root.\n"
    "Settings, from the runner's environment, which the web server configuration sets:\n"
    "  QEVDRK_ROOT       the panel root, an absolute path; required\n"
    "  QEVDRK_PLUGIN     the plug-in, an absolute path; default metric_cgi.so beside the\n"
    "                    runner's executable\n"
    "  QEVDRK_MAX_MEMORY the memory a request may take while the plug-in runs (its heap\n"
    "                    and other private memory): bytes (K, M or G suffix); default 256M;\n"
    "                    0 for no bound. An allocation past it fails inside the plug-in,\n"
    "                    which refuses the request. Not held in a sanitizer build\n"
    "  QEVDRK_LOG_LEVEL  the plug-in's highest log level, 0 to 9; default 9\n"
    "  QEVDRK_SPOOL_MIN_FREE  free space the plug-in leaves on the spool's file system:\n"
    "                    bytes (K, M or G suffix) or N%; default 5%; 0 for none\n"
    "  QEVDRK_MAX_VALUES  the most JSON values one metric may hold; default 10000\n"
    "  QEVDRK_RATE       requests a second for one address under one token; default 0,\n"
    "                    no limit; a burst of 10 seconds' worth\n"
    "  QEVDRK_RATE_BYTES  stored bytes a second (K, M or G suffix), the same way\n"
    "  QEVDRK_REFUSAL_STATUS  4xx (default): each refusal its own HTTP status (401, 403,\n"
    "                    400, 413, 415); 200: HTTP 200 for every refusal; 503 stays 503\n"
    "Exit status: the plug-in's result (0) once it has run; 1 when the request could not be\n"
    "given to the plug-in or qevmain did not return (the reply is then a 500). A plug-in that\n"
    "dies of a signal makes the runner die of the same signal, after the 500 reply. A\n"
    "plug-in that someone other than root or the runner's user could have changed (the file\n"
    "or a directory above it writable by others) is refused: the 500 reply and one line on\n"
    "standard error.\n"
    "--help is only honoured outside a CGI request (without GATEWAY_INTERFACE).\n";

// The web server's standard output while fd 1 is the reply buffer; -1 before.
volatile sig_atomic_t g_client = -1;
// The reply buffer, once fd 1 is redirected into it; -1 before.
int g_buffer = -1;
// Set while qevmain runs: a plug-in that calls exit() there still gets its reply sent.
bool g_in_plugin = false;
// Set once a reply has been sent; a fatal signal after that sends nothing.
volatile sig_atomic_t g_done = 0;
// What is left to drain of the declared body, at most kDrainLimit; set before the plug-in
// runs, so that the fatal signal handler need not read the environment.
long long g_drain_left = 0;
char g_drain_buffer[65536];
// stdio's buffer for the reply, set aside before the plug-in runs: a plug-in that meets the
// memory ceiling can still write its refusal through stdout.
char g_stdout_buffer[BUFSIZ];

int ClientFd() { return g_client >= 0 ? static_cast<int>(g_client) : STDOUT_FILENO; }

// Writes `cause` as one line on standard error.
void Report(const std::string& cause) {
  const std::string line = std::string(kName) + ": " + cause + "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void SendFailReply() {
  g_done = 1;
  WriteAll(ClientFd(), qevdrk_host::kFailReply, qevdrk_host::kFailReplySize);
}

void DrainBody();

// A plug-in that dies by a fatal signal has sent nothing yet: drain the body, answer 500,
// then die by the same signal, so that the web server logs it. Async-signal-safe.
void OnFatalSignal(int sig) {
  if (!g_done) {
    char line[64] = "qevdrk-cgi: plug-in died of signal ";
    size_t n = std::strlen(line);
    char digits[8];
    size_t d = 0;
    for (int v = sig; v > 0 && d < sizeof digits; v /= 10) {
      digits[d++] = static_cast<char>('0' + v % 10);
    }
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    WriteAll(STDERR_FILENO, line, n);
    DrainBody();
    SendFailReply();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnAlarm(int) {}

// The declared body's length, at most kDrainLimit; 0 without a valid CONTENT_LENGTH.
long long DrainLength() {
  const char* declared = std::getenv("CONTENT_LENGTH");
  if (declared == nullptr || *declared == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long long length = std::strtoll(declared, &end, 10);
  if (errno != 0 || *end != '\0' || length <= 0) return 0;
  return length < kDrainLimit ? length : kDrainLimit;
}

// Reads and discards what is left of the declared body. Stops at the end of the input, after
// g_drain_left bytes, or after kDrainSeconds (the alarm interrupts the read). Async-signal-safe.
void DrainBody() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnAlarm;  // no SA_RESTART: the alarm ends a blocked read
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kDrainSeconds);
  while (g_drain_left > 0) {
    const size_t want = g_drain_left < static_cast<long long>(sizeof g_drain_buffer)
                            ? static_cast<size_t>(g_drain_left)
                            : sizeof g_drain_buffer;
    const ssize_t n = ::read(STDIN_FILENO, g_drain_buffer, want);
    if (n <= 0) break;
    g_drain_left -= n;
  }
  ::alarm(0);
}

// Sends the plug-in's reply, collected in the buffer, to the web server.
void SendReply() {
  g_done = 1;
  char chunk[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(g_buffer, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    WriteAll(ClientFd(), chunk, static_cast<size_t>(n));
    at += n;
  }
}

// Ends a request whose qevmain returned, or called exit(): the plug-in's reply, after the
// body has been drained. Draining first matters: fcgiwrap writes the whole body before it
// reads the reply, so a reply larger than the pipe would otherwise block both sides.
void FinishPlugin() {
  std::fflush(stdout);  // output left in stdio's buffer belongs to the reply
  DrainBody();
  SendReply();
}

void AtExit() {
  if (g_in_plugin) {
    g_in_plugin = false;
    FinishPlugin();
  }
}

// Makes fd 1 a memory file that collects the plug-in's reply.
bool BufferStdout(std::string* error) {
  const int buffer = ::memfd_create("reply", MFD_CLOEXEC);
  const int client = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (buffer < 0 || client < 0 || ::dup2(buffer, STDOUT_FILENO) < 0) {
    *error = std::string("cannot buffer the reply: ") + std::strerror(errno);
    return false;
  }
  g_client = client;
  g_buffer = buffer;
  std::setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);
  return true;
}

void CatchFatalSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnFatalSignal;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// Gives the request to the plug-in. Answers false, with the cause in `error`, when qevmain
// could not be called or did not return; `*status` is then left alone.
bool CallPlugin(int argc, char** argv, int* status, std::string* error) {
  std::string root, plugin, resolved;
  size_t ceiling = 0;
  bool as_mib = false;
  if (!qevdrk_host::ReadCeiling(std::getenv("QEVDRK_MAX_MEMORY"), &ceiling, &as_mib, error) ||
      !qevdrk_host::RootPath(std::getenv("QEVDRK_ROOT"), &root, error) ||
      !qevdrk_host::EnterRoot(root, error) ||
      !qevdrk_host::PluginPath(std::getenv("QEVDRK_PLUGIN"), &plugin, error) ||
      !qevdrk_host::CheckTrusted(plugin, ::geteuid(), &resolved, error) || !BufferStdout(error)) {
    return false;
  }
  CatchFatalSignals();
  std::atexit(AtExit);

  const qevdrk_host::Entry entry = qevdrk_host::LoadEntry(resolved, plugin, error);
  if (entry == nullptr) return false;
  g_in_plugin = true;
  try {
    // Lifted as soon as qevmain is done, before anything of the runner's allocates.
    const qevdrk_host::Ceiling held(ceiling);
    const int result = entry(argc, argv);
    *status = result >= 0 && result <= 255 ? result : 1;
  } catch (const std::exception& e) {
    *error = "qevmain of '" + plugin + "' threw: " + e.what();
  } catch (...) {
    *error = "qevmain of '" + plugin + "' threw an exception that is not a std::exception";
  }
  g_in_plugin = false;
  if (qevdrk_host::AllocationRefused()) {
    Report("the request met QEVDRK_MAX_MEMORY (" + qevdrk_host::CeilingText(ceiling) +
           "): an allocation was refused");
  }
  return error->empty();
}

}  // namespace

int main(int argc, char** argv) {
  // A web server may pass words of the query string as arguments: only a command line asks
  // for the help text.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0 &&
      std::getenv("GATEWAY_INTERFACE") == nullptr) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // A client that hangs up must not kill the process in the middle of its work; a write to
  // the gone client fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  if (!DeclareBody(kUndeclaredKeep, kDrainLimit, kUndeclaredSeconds, &error)) {
    Report(error);
    SendFailReply();
    return 1;
  }
  g_drain_left = DrainLength();
  int status = 0;
  if (CallPlugin(argc, argv, &status, &error)) {
    FinishPlugin();
    return status;
  }
  Report(error);
  DrainBody();
  SendFailReply();
  return 1;
}
