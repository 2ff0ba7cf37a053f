/*
 * Runs programs in child processes with a controlled environment and gathers their output, exit
 * status and peak memory. RunPlugin and the RunSpoolTool overloads only put an argument vector
 * together; RunProcess does the work: it builds the environment, forks, feeds the body from a
 * thread, drains both output pipes and then reaps the child. Around it stand directories that live
 * as long as their object, a panel root with a token file, small file helpers and builders of
 * complete reply texts.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "drk/cgi.h"
#include "drk/xml.h"

namespace test {
namespace {

// Reads errno at the time of the call, so it must come straight after the call that failed.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Failures are passed over, since this runs from a destructor. lstat keeps a symbolic link from
// being followed: the link goes, its target stays.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken the permissions away; without them a directory can be neither listed
    // nor emptied.
    chmod(path.c_str(), 0700);
    for (const std::string& name : ListDir(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern has to be writable and holds the real path
  // only afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/metric-test-XXXXXX";
  if (!mkdtemp(&pattern[0])) Die("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

// The old directory is kept as a descriptor, so the way back does not depend on its path.
WorkIn::WorkIn(const std::string& dir) : old_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (old_ < 0 || chdir(dir.c_str()) != 0) Die("enter " + dir);
}

WorkIn::~WorkIn() {
  if (fchdir(old_) != 0) std::abort();  // later tests would run in a removed directory
  close(old_);
}

// A file that cannot be opened reads as empty text; FileExists tells the two cases apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed here because the stream's destructor would swallow a write error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The names come in readdir's order, unsorted, and a directory that cannot be opened gives an
// empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

TempPanel::TempPanel() {
  mkdir((*this / "etc").c_str(), 0755);
  std::string tokens = "# test tokens\n\n";
  const std::pair<const char*, int> entries[] = {
      {kToken2, 2}, {kToken3, 3}, {kToken1, 1}, {kToken0, 0}, {kTokenNeg, -1}};
  for (const auto& [token, level] : entries) {
    // The file holds the token's digest, not the token: kToken2 becomes its digest followed by " 2
    // label2".
    tokens += qev_cgi::Cgi::TokenDigest(token) + " " + std::to_string(level) + " label" +
              std::to_string(level) + "\n";
  }
  WriteFile(*this / "etc/qevdrk_tokens", tokens);
}

std::string ErrorReply(const std::string& message) {
  drk_xml::Xml doc;
  doc.GetRoot().AppendChild("error", message);
  return "Content-Type: text/xml\n\n" + doc.Str(false);
}

std::string ErrorReply(int status, const std::string& message) {
  static const std::map<int, std::string> kReasons = {{400, "Bad Request"},
                                                      {405, "Method Not Allowed"},
                                                      {413, "Payload Too Large"},
                                                      {415, "Unsupported Media Type"},
                                                      {500, "Internal Server Error"}};
  // A status outside the table makes at() throw std::out_of_range.
  return "Status: " + std::to_string(status) + " " + kReasons.at(status) + "\n" +
         ErrorReply(message);
}

std::string AccessDeniedReply(int status, const std::string& error) {
  // Any status but 403 gets the 401 line.
  std::string head = status == 403 ? "Status: 403 Forbidden\n" : "Status: 401 Unauthorized\n";
  head += "WWW-Authenticate: Bearer realm=\"metric\"";
  if (!error.empty()) head += ", error=\"" + error + "\"";
  // This newline only ends the challenge's line; the blank line that closes the header comes from
  // ErrorReply, after Content-Type.
  return head + "\n" + ErrorReply("metric_cgi: access_denied");
}

std::string UnavailableReply(const std::string& message, int retry_after) {
  return "Status: 503 Service Unavailable\nRetry-After: " + std::to_string(retry_after) + "\n" +
         ErrorReply(message);
}

std::string NotStoredReply(bool batch) {
  return UnavailableReply(batch ? "metric_cgi: the batch could not be stored"
                                : "metric_cgi: the metric could not be stored",
                          10);
}

std::string SpoolFullReply() {
  return UnavailableReply("metric_cgi: the spool is full, try again later", 60);
}

Reply RunPlugin(const std::string& root, const Request& request) {
  // The host loads the second element and passes on the rest, so the plug-in sees the metric_cgi
  // path as its argv[0].
  return RunProcess({PLUGIN_HOST, METRIC_PLUGIN, "/usr/lib/cgi-bin/metric_cgi"}, root, request);
}

Reply RunSpoolTool(const std::vector<std::string>& args, const std::string& cwd, long fake_time,
                   const std::string& fault) {
  Request request;
  request.fake_time = fake_time;
  request.fault = fault;
  return RunSpoolTool(args, cwd, request);
}

Reply RunSpoolTool(const std::vector<std::string>& args, const std::string& cwd,
                   const Request& request) {
  std::vector<std::string> argv = {SPOOL_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, cwd, request);
}

bool PermissionsCanBind() {
  // Found out by trial, once per test process: cat must fail on a file of mode 0. Later calls
  // reuse the answer.
  static const bool can = [] {
    TempDir dir;
    WriteFile(dir / "closed", "");
    chmod((dir / "closed").c_str(), 0);
    Request request;
    request.honour_permissions = true;
    return RunProcess({"/bin/cat", "closed"}, dir.path(), request).status != 0;
  }();
  return can;
}

Reply RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const Request& request) {
  std::map<std::string, std::string> env = {
      {"HTTP_AUTHORIZATION", "Bearer " + request.token},
      {"CONTENT_LENGTH", std::to_string(request.body.size())},
      {"REMOTE_ADDR", "192.0.2.7"},
      {"REQUEST_METHOD", "POST"},
      {"PATH", "/usr/bin:/bin"},
  };
  // Apart from these four, nothing of the tests' own environment reaches the child.
  for (const char* keep : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep)) env[keep] = value;
  }
  std::string preload;
  if (request.fake_time != 0) {
    preload = FAKETIME_LIB;
    env["FAKETIME"] = std::to_string(request.fake_time);
    env["FAKETIME_FMT"] = "%s";
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  }
  if (!request.fault.empty()) {
    // The shim goes in front of libfaketime, so its wrappers are found first and reach the next
    // definition through RTLD_NEXT.
    preload = FAULT_SHIM + std::string(preload.empty() ? "" : ":") + preload;
    env["QEVDRK_FAULT"] = request.fault;
  }
  if (!preload.empty()) {
    env["LD_PRELOAD"] = preload;
    // The sanitizer runtime wants to come first; the preloaded libraries must come before it.
    env["ASAN_OPTIONS"] =
        env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") + "verify_asan_link_order=0";
  }
  // Applied last, so that the request's values win over all those set above.
  for (const auto& [name, value] : request.env) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    // An empty value is left out only when the request gave it: {"REMOTE_ADDR", ""} unsets the
    // variable, while an empty TZ taken over from the tests stays as "TZ=".
    if (!value.empty() || request.env.count(name) == 0) env_text.push_back(name + "=" + value);
  }

  // Everything the child needs is built before the fork: tests fork from many threads at
  // once, and a child must not allocate, since another thread may have held the allocator's
  // lock at the moment of the fork (the sanitizers' allocator then never gives it back).
  std::vector<char*> envp;
  // The pointers lead into env_text, which must not change from here until execve.
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(&a[0]);
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec is set as the pipes are made: a child forked by another thread would otherwise
  // keep a write end open across its execve, and the reader would wait for an end of file. dup2
  // clears the flag on the copies at 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Status 126 means that the directory could not be entered, 127 below that execve failed.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (request.honour_permissions && geteuid() == 0) {
      // Dropped from the bounding set, these stay off across execve, which otherwise gives
      // root every capability again. Where they cannot be dropped root keeps them, and
      // PermissionsCanBind tells.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
      }
    }
    if (request.file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      struct rlimit limit = {request.file_size_limit, request.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // While the parent held its own copies of the write ends, its reads would never meet the end of
  // the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // The body goes in from a thread of its own: a plug-in that refuses the request reads
  // nothing, and a large body would then fill the pipe.
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([fd = in[1], &body = request.body] {
    size_t done = 0;
    while (done < body.size()) {
      const ssize_t n = write(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Gives the child its end of file; plugin_host reads standard input up to it.
    close(fd);
  });

  Reply reply;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&reply.out, &reply.err};
  int open_fds = 2;
  // Both pipes are drained together, since a child blocked on a full one would never finish the
  // other.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can be waited for alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  writer.join();
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would mix in other children.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  reply.max_rss_kib = usage.ru_maxrss;
  // A child killed by SIGKILL (9) gives 137.
  reply.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The last match counts, because the host reports after the plug-in has returned; 7 is the
  // length of "unread=". Without a report, unread stays -1.
  const size_t at = reply.err.rfind("unread=");
  if (at != std::string::npos) reply.unread = std::atol(reply.err.c_str() + at + 7);
  return reply;
}

}  // namespace test
