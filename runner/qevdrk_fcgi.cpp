// qevdrk-fcgi: the fast mode. A FastCGI server (or, with QEVDRK_LISTEN, an HTTP one) whose
// preforked workers each load the plug-in once and then call `qevmain` for one request after
// another, each request seeing what a CGI request sees. This file reads the settings, makes the
// socket, drops root and enters the panel root; the rest is by role:
//
//   runner/fcgi_settings.*  the settings (docs/fast-mode.md lists them)
//   runner/fcgi_log.*       the runner's log, written by the master and the workers
//   runner/fcgi_master.*    the master: starts the workers, supervises them, reloads on SIGHUP
//   runner/fcgi_pool.*      the master's table of workers: their states, forking, reaping
//   runner/fcgi_reload.*    the generations of workers and the reload's state
//   runner/fcgi_stats.*     the master's series for Prometheus, var/qevdrk_fcgi/fcgi.prom
//   runner/fcgi_answer.*    a worker's end in words, the 500 for a request it died in
//   runner/fcgi_channel.*   a worker's channel with its master, both halves
//   runner/fcgi_shared.h    what else master and workers share: the boards, the reasons
//   runner/fcgi_records.*   the FastCGI records of one connection, read as they come, under limits
//   runner/fcgi_arrivals.*  a worker's connections whose requests are still arriving: deadlines,
//   bounds runner/fcgi_worker.*    the worker's loop: accept, read many at once, hand over, reply,
//   check runner/fcgi_handover.*  the hand-over of one request to qevmain and what it may leave
//   runner/http_listener.*  the HTTP listener: the worker's loop around libmicrohttpd, the socket
//   runner/http_reply.*     the plug-in's CGI reply as an HTTP response, the 500 as HTTP
//   runner/host.*           what both runners share: the plug-in, the root, the 500 reply
//   runner/body_limits.h    the body's limits, the same in both runners
#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runner/fcgi_log.h"
#include "runner/fcgi_master.h"
#include "runner/fcgi_settings.h"
#include "runner/host.h"
#include "runner/http_listener.h"

namespace qevdrk_fcgi {
namespace {

// The settings as `qevdrk-fcgi --help` prints them; the manual page, qevdrk-fcgi(8), lists the
// same ones (a test compares the two).
constexpr char kHelp[] =
    "Usage: qevdrk-fcgi         (settings from the environment)\n"
    "       qevdrk-fcgi --help\n"
    "\n"
    "A FastCGI server, or an HTTP server with QEVDRK_LISTEN: preforked workers load the\n"
    "plug-in once and serve one request after another. Settings, from the environment:\n"
    "  QEVDRK_SOCKET        absolute path of the unix socket to listen on for FastCGI;\n"
    "                       required unless QEVDRK_LISTEN is set\n"
    "  QEVDRK_LISTEN        serve HTTP/1.1 itself on this TCP address instead, IPV4:PORT or\n"
    "                       [IPV6]:PORT (127.0.0.1:8080, [::1]:8080): POST /metric and\n"
    "                       /metric/health, as deploy/nginx-fast.conf serves them; no TLS\n"
    "  QEVDRK_ROOT          the panel root, an absolute path; required\n"
    "  QEVDRK_PLUGIN        the plug-in, an absolute path; default metric_cgi.so beside the\n"
    "                       runner's executable\n"
    "  QEVDRK_WORKERS       requests served at once, one worker each, 1 to 4096; default half\n"
    "                       the CPUs, at least 2\n"
    "  QEVDRK_MAX_REQUESTS  requests a worker serves before it is replaced, 1 to 1000000000;\n"
    "                       default 5000 (1: a process per request)\n"
    "  QEVDRK_MAX_MEMORY    the memory a request may take while the plug-in runs (the\n"
    "                       worker's heap and other private memory): bytes (K, M or G\n"
    "                       suffix), at least 16M; default 256M; 0 for no bound. An\n"
    "                       allocation past it fails inside the plug-in, which refuses the\n"
    "                       request; the worker is replaced after it, and after a request\n"
    "                       whose peak resident memory reached half of it. Not held in a\n"
    "                       sanitizer build (the replacement at half still is)\n"
    "  QEVDRK_TIMEOUT       seconds a request has to arrive from its accept, and seconds its\n"
    "                       worker may then take over it, 1 to 86400; default 30; then it\n"
    "                       gets a 500 (its worker is killed if the plug-in has it)\n"
    "  QEVDRK_HEAD_TIMEOUT  seconds a connection has to send its request's parameters, 1 to\n"
    "                       86400, at most QEVDRK_TIMEOUT; default 5; then it is closed\n"
    "  QEVDRK_MAX_PARAM     bytes of a parameter's name or value, 1024 to 16777216; default\n"
    "                       65536; a request with a longer one is refused before it is read\n"
    "  QEVDRK_MAX_PARAMS    bytes of all of a request's parameters, 1024 to 67108864; default\n"
    "                       1048576; a request with more is refused\n"
    "  QEVDRK_USER          the user to run as when started as root; required as root\n"
    "  QEVDRK_SOCKET_GROUP  the socket's group: the web server's, which alone may connect\n"
    "                       besides QEVDRK_USER; default the group of QEVDRK_USER (as root)\n"
    "                       or of the runner\n"
    "  QEVDRK_LOG_LEVEL     the plug-in's highest log level, 0 to 9; default 9\n"
    "  QEVDRK_SPOOL_MIN_FREE  free space the plug-in leaves on the spool's file system:\n"
    "                       bytes (K, M or G suffix) or N%; default 5%; 0 for none\n"
    "  QEVDRK_MAX_VALUES    the most JSON values one metric may hold; default 10000\n"
    "  QEVDRK_RATE          requests a second for one address under one token; default\n"
    "                       0, no limit; a burst of 10 seconds' worth\n"
    "  QEVDRK_RATE_BYTES    stored bytes a second (K, M or G suffix), the same way\n"
    "  QEVDRK_REFUSAL_STATUS  4xx (default): each refusal its own HTTP status (401, 403,\n"
    "                       400, 413, 415); 200: HTTP 200 for every refusal; 503 stays 503\n"
    "SIGHUP: new workers load the plug-in anew, the old ones go after their request.\n"
    "SIGTERM or SIGINT: finishes the requests in flight, removes the socket, exits.\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT; 1 a bad setting, a socket that another\n"
    "runner answers on, or the socket, the user, the panel root or the plug-in failed at\n"
    "start (a plug-in that someone other than root or the runner's user could have changed\n"
    "is refused).\n";

// Drops root for `user`, with its groups; does nothing when the runner does not run as root.
void DropPrivileges(const std::string& user) {
  if (::geteuid() != 0) return;
  const struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) Die("unknown user '" + user + "' in QEVDRK_USER");
  if (pw->pw_uid == 0) Die("QEVDRK_USER '" + user + "' is root");
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0)
    Die("initgroups: " + std::string(std::strerror(errno)));
  if (::setgid(pw->pw_gid) != 0) Die("setgid: " + std::string(std::strerror(errno)));
  if (::setuid(pw->pw_uid) != 0) Die("setuid: " + std::string(std::strerror(errno)));
  if (::setuid(0) == 0) Die("could not drop root");
}

// True when something accepts connections on the socket at `path`.
bool Answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool answers = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answers;
}

int OpenSocket(const Settings& s) {
  struct sockaddr_un addr;
  if (s.socket.size() >= sizeof addr.sun_path) Die("QEVDRK_SOCKET '" + s.socket + "' is too long");
  struct stat st;
  if (::lstat(s.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Die("QEVDRK_SOCKET '" + s.socket + "' is not a socket");
    if (Answers(s.socket)) {
      Die("another server already answers on '" + s.socket + "'; not starting a second one");
    }
    // Left by a runner that did not stop cleanly.
    if (::unlink(s.socket.c_str()) != 0)
      Die("cannot remove the stale socket '" + s.socket + "': " + std::strerror(errno));
  }
  const mode_t old_mask = ::umask(0117);
  const int listen = FCGX_OpenSocket(s.socket.c_str(), 1024);
  ::umask(old_mask);
  if (listen < 0) Die("cannot listen on '" + s.socket + "'");
  RemoveSocketOnDeath(s.socket);
  // Workers that find no connection (another one took it) go back to waiting.
  if (::fcntl(listen, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(listen, F_SETFL, ::fcntl(listen, F_GETFL) | O_NONBLOCK) != 0) {
    Die("fcntl on the socket: " + std::string(std::strerror(errno)));
  }
  // The socket belongs to the user the workers run as (when started as root) and to the web
  // server's group, QEVDRK_SOCKET_GROUP (else the workers' user's group, or the group the runner
  // runs as): the web server connects as a member of that group, and nobody else but the
  // workers' user may. Its mode, 0660, came from the umask at bind: no chmod by path. The owner
  // is set without following a link: should the workers' user, whose directory this may be,
  // have put a link in the socket's place meanwhile, root changes the link, not its target.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (::geteuid() == 0) {
    const struct passwd* pw = ::getpwnam(s.user.c_str());
    if (pw == nullptr) Die("unknown user '" + s.user + "' in QEVDRK_USER");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  if (!s.socket_group.empty()) {
    const struct group* gr = ::getgrnam(s.socket_group.c_str());
    if (gr == nullptr) Die("unknown group '" + s.socket_group + "' in QEVDRK_SOCKET_GROUP");
    gid = gr->gr_gid;
  }
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      ::fchownat(AT_FDCWD, s.socket.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    Die("cannot hand socket '" + s.socket + "' to '" + (s.user.empty() ? "-" : s.user) + ":" +
        (s.socket_group.empty() ? "-" : s.socket_group) + "': " + std::strerror(errno));
  }
  return listen;
}

}  // namespace
}  // namespace qevdrk_fcgi

int main(int argc, char** argv) {
  using namespace qevdrk_fcgi;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // The runner's log stays reachable by the workers, whose descriptor 2 is a request's.
  const int log = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  SetLog(log >= 0 ? log : STDERR_FILENO);
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);

  Settings settings;
  std::string error;
  if (!ReadSettings(&settings, &error)) Die(error);
  for (const std::string& note : settings.notes) Report(note);
  if (FCGX_Init() != 0) Die("cannot set up libfcgi");
  if (::geteuid() == 0 && settings.user.empty()) {
    Die("runs as root: set QEVDRK_USER to the user the plug-in is to run as");
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;  // writes to a gone web server fail with EPIPE instead
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) Die("sigaction for SIGPIPE");
  int listen = -1;
  if (settings.listen.empty()) {
    listen = OpenSocket(settings);
  } else if ((listen = qevdrk_http::OpenListen(settings.listen, &error)) < 0) {
    Die(error);
  }
  DropPrivileges(settings.user);
  if (!qevdrk_host::EnterRoot(settings.root, &error)) Die(error);
  Supervise(settings, listen, args);
}
