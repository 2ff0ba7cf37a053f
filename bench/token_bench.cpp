// The cost of authorizing one request against token files of 1, 1,000 and 12,000 lines, in
// both modes: a process that serves one request (CGI: the file read and parsed, measured in a
// forked child, less the fork) and one that serves many (the fast mode: the parsed file kept).
// The token matches the first line, the last line, or none, so the figures also show that the
// comparison costs the same wherever the token is.
//   token_bench [REQUESTS]
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "drk/cgi.h"

namespace {

using Clock = std::chrono::steady_clock;

int Authorize() {
  qev_cgi::Cgi cgi("metric_cgi", "qevdrk");
  cgi.Authorize(qev_cgi::Cgi::AuthInfo::kBearerToken);
  return cgi.auth().level;
}

// Microseconds per request of `requests` children, each authorizing once (or not at all).
double ForkedMicros(int requests, bool authorize) {
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(authorize ? Authorize() : 0);
    int status;
    waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
}

double InProcessMicros(int requests) {
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) Authorize();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? atoi(argv[1]) : 2000;
  char dir[] = "/tmp/qevdrk-token-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const int sizes[] = {1, 1000, 12000};
  for (int lines : sizes) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
      text += qev_cgi::Cgi::TokenDigest("token-" + std::to_string(i)) + " 2 label-" +
              std::to_string(i) + "\n";
    }
    // A panel root of its own for each: a link or rename would change the file's times.
    const std::string root = std::string(dir) + "/" + std::to_string(lines);
    if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/etc").c_str(), 0755) != 0) return 1;
    const std::string path = root + "/etc/qevdrk_tokens";
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) return 1;
  }
  // Files changed in the last 2 s are read at every request: let them settle.
  sleep(3);
  std::printf("| lines | bytes | token | CGI: us/request | fast mode: us/request |\n");
  std::printf("|------:|------:|-------|----------------:|----------------------:|\n");
  for (int lines : sizes) {
    const std::string root = std::string(dir) + "/" + std::to_string(lines);
    if (chdir(root.c_str()) != 0) return 1;
    struct stat st;
    stat("etc/qevdrk_tokens", &st);
    const struct {
      const char* name;
      std::string token;
    } tokens[] = {{"first line", "token-0"},
                  {"last line", "token-" + std::to_string(lines - 1)},
                  {"unknown", "no-such-token"}};
    for (const auto& t : tokens) {
      setenv("HTTP_AUTHORIZATION", ("Bearer " + t.token).c_str(), 1);
      const int cgi_requests = requests / 4 > 0 ? requests / 4 : 1;
      const double fork_only = ForkedMicros(cgi_requests, false);
      const double cgi = ForkedMicros(cgi_requests, true) - fork_only;
      // In a child of its own, so that the parsed file it keeps is no other case's.
      int pipe_fds[2];
      if (pipe(pipe_fds) != 0) return 1;
      const pid_t child = fork();
      if (child == 0) {
        InProcessMicros(10);  // the first request reads the file, the second indexes it
        const double micros = InProcessMicros(requests);
        _exit(write(pipe_fds[1], &micros, sizeof micros) == sizeof micros ? 0 : 1);
      }
      close(pipe_fds[1]);
      double fast = -1;
      if (read(pipe_fds[0], &fast, sizeof fast) != sizeof fast) return 1;
      close(pipe_fds[0]);
      waitpid(child, nullptr, 0);
      std::printf("| %d | %lld | %s | %.1f | %.2f |\n", lines, static_cast<long long>(st.st_size),
                  t.name, cgi, fast);
    }
  }
  unsetenv("HTTP_AUTHORIZATION");
  for (int lines : sizes) {
    const std::string root = std::string(dir) + "/" + std::to_string(lines);
    unlink((root + "/etc/qevdrk_tokens").c_str());
    rmdir((root + "/etc").c_str());
    rmdir(root.c_str());
  }
  return chdir("/") == 0 && rmdir(dir) == 0 ? 0 : 1;
}
