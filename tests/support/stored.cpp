/*
 * Reads back what is stored in a panel's spool, makes numbered requests with their matching lines,
 * and holds the spool's lock from another process. MetricRequest and MetricLine belong together:
 * for the same n, the line is the request's body with the default REMOTE_ADDR put in front as
 * "ip".
 */
#include "tests/support/stored.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "metric/spool.h"

namespace test {

std::vector<std::string> StoredMetrics(const TempPanel& panel) {
  // No file means nothing stored, but a file that exists must start with the header, which is
  // checked and left out.
  if (!FileExists(panel.spool_file())) return {};
  std::vector<std::string> lines = Lines(ReadFile(panel.spool_file()));
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  EXPECT_EQ(lines[0].rfind(metric_spool::kHeaderPrefix, 0), 0u) << lines[0];
  return std::vector<std::string>(lines.begin() + 1, lines.end());
}

std::string MetricLine(int n) { return "{\"ip\":\"192.0.2.7\",\"n\":" + std::to_string(n) + "}"; }

Request MetricRequest(int n, long at) {
  Request request;
  request.body = "{\"n\":" + std::to_string(n) + "}";
  request.fake_time = at;
  return request;
}

// Takes the files away as it reads them, so a second call sees only newer ones.
std::vector<std::string> TakeRotatedFiles(const std::string& dir) {
  std::vector<std::pair<unsigned long long, std::string>> rotated;
  for (const std::string& name : ListDir(dir)) {
    unsigned long long seconds = 0;
    if (metric_spool::ParseRotatedName(name, &seconds)) rotated.emplace_back(seconds, name);
  }
  // Orders by the seconds in the name, then by name, as ListDir does not sort.
  std::sort(rotated.begin(), rotated.end());
  std::vector<std::string> contents;
  for (const auto& r : rotated) {
    const std::string path = dir + "/" + r.second;
    contents.push_back(ReadFile(path));
    EXPECT_EQ(unlink(path.c_str()), 0) << path;
  }
  return contents;
}

StoppedLockHolder::StoppedLockHolder(const TempPanel& panel) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const std::string dir = panel.spool_dir();
  pid_ = fork();
  if (pid_ == 0) {
    // Every signal that can be blocked is: other tests of a parallel run signal processes by
    // pids that may have been given to this one meanwhile, and a fatal signal would end the
    // stop. Only the SIGKILL of the destructor ends it.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    // Opened without O_CREAT: the lock file must exist already.
    const int fd = open((dir + "/" + metric_spool::kLockFile).c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    // Sent once the lock is held; the constructor waits for this byte.
    if (write(ready[1], "x", 1) != 1) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  // With this end closed, a child that exits early makes the read below return 0 instead of
  // waiting forever.
  close(ready[1]);
  char byte;
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
  close(ready[0]);
}

StoppedLockHolder::~StoppedLockHolder() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// A child found dead here is reaped, so the next call answers "gone".
std::string StoppedLockHolder::Fate() const {
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG | WCONTINUED);
  if (got == 0) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    // The command name may hold parentheses itself; the state letter stands two places after the
    // last one.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "T") == 0
               ? "stopped"
               : "running: " + stat.substr(0, 80);
  }
  if (got < 0) return std::string("gone: ") + std::strerror(errno);
  if (WIFCONTINUED(status)) return "continued";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with " + std::to_string(WEXITSTATUS(status));
}

}  // namespace test
