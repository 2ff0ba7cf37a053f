// spawn_bench: the whole-process cost of programs that serve one request each. Runs every
// case in turn, round after round, so that all cases see the same machine state, and reports
// the wall time from spawn to reaped exit and the peak resident memory of each.
//
//   spawn_bench [--rounds N] [--warmup N] [--expect TEXT] [--ratio A/B]... CASE...
//   CASE:  NAME|ENV|STDIN|PROGRAM [ARG...]
//          ENV    comma-separated NAME=VALUE pairs, the whole environment of the program
//          STDIN  a file given as standard input (read from its start on every run), or empty
//
// Standard output of the first run of each case is compared with --expect, when given; a
// case that prints anything else fails the benchmark. Later runs write to /dev/null.
// Prints one line per case, "case NAME median_us=.. mean_us=.. p90_us=.. p99_us=..
// user_us=.. sys_us=.. maxrss_kib=..", and one line per ratio, "ratio A/B=.." (of the medians).
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string name;
  std::vector<std::string> env;
  std::string input;
  std::vector<std::string> argv;
  int input_fd = -1;
  std::vector<double> micros;
  double user_us = 0;  // CPU time, summed over the measured runs
  double sys_us = 0;
  double last_user_us = 0;
  double last_sys_us = 0;
  long maxrss_kib = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "spawn_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(sep, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

Case ParseCase(const std::string& text) {
  const std::vector<std::string> parts = Split(text, '|');
  if (parts.size() != 4) Fail("a case is NAME|ENV|STDIN|PROGRAM [ARG...]: '" + text + "'");
  Case c;
  c.name = parts[0];
  if (!parts[1].empty()) c.env = Split(parts[1], ',');
  c.input = parts[2];
  for (const std::string& word : Split(parts[3], ' ')) {
    if (!word.empty()) c.argv.push_back(word);
  }
  if (c.argv.empty()) Fail("case '" + c.name + "' has no program");
  if (!c.input.empty()) {
    c.input_fd = ::open(c.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (c.input_fd < 0) Fail("cannot open " + c.input + ": " + std::strerror(errno));
  }
  return c;
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Runs the case once with standard output to `out_fd`; answers the wall time in microseconds.
double RunOnce(Case& c, int out_fd) {
  std::vector<char*> argv, envp;
  for (std::string& a : c.argv) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : c.env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (c.input_fd >= 0) {
    if (::lseek(c.input_fd, 0, SEEK_SET) != 0) Fail("lseek: " + std::string(strerror(errno)));
    posix_spawn_file_actions_adddup2(&actions, c.input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);

  const double start = Now();
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + c.argv[0] + ": " + std::strerror(rc));
  int status = 0;
  struct rusage usage;
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail("wait4: " + std::string(strerror(errno)));
  }
  const double took = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("case '" + c.name + "' exited with status " + std::to_string(status));
  }
  c.maxrss_kib = std::max(c.maxrss_kib, usage.ru_maxrss);
  c.last_user_us = usage.ru_utime.tv_sec * 1e6 + static_cast<double>(usage.ru_utime.tv_usec);
  c.last_sys_us = usage.ru_stime.tv_sec * 1e6 + static_cast<double>(usage.ru_stime.tv_usec);
  return took;
}

void Check(Case& c, const std::string& expect) {
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  if (out < 0) Fail("memfd_create");
  RunOnce(c, out);
  std::string got;
  char buffer[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(out, buffer, sizeof buffer, at)) > 0) {
    got.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  ::close(out);
  if (got != expect) Fail("case '" + c.name + "' replied '" + got + "'");
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1000, warmup = 20;
  std::string expect;
  bool check = false;
  std::vector<std::string> ratios;
  std::vector<Case> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (++i == argc) Fail(arg + " needs a value");
      return argv[i];
    };
    if (arg == "--rounds") {
      rounds = std::atoi(value().c_str());
    } else if (arg == "--warmup") {
      warmup = std::atoi(value().c_str());
    } else if (arg == "--expect") {
      expect = value();
      check = true;
    } else if (arg == "--ratio") {
      ratios.push_back(value());
    } else {
      cases.push_back(ParseCase(arg));
    }
  }
  if (cases.empty() || rounds < 1) Fail("usage: spawn_bench [--rounds N] [--warmup N] CASE...");

  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) Fail("cannot open /dev/null");
  for (Case& c : cases) {
    if (check) Check(c, expect);
    for (int i = 0; i < warmup; ++i) RunOnce(c, null_fd);
  }
  for (int r = 0; r < rounds; ++r) {
    // Rotate the order so that no case always runs right after the same other one.
    for (size_t k = 0; k < cases.size(); ++k) {
      Case& c = cases[(k + static_cast<size_t>(r)) % cases.size()];
      c.micros.push_back(RunOnce(c, null_fd));
      c.user_us += c.last_user_us;
      c.sys_us += c.last_sys_us;
    }
  }

  std::map<std::string, double> median;
  for (const Case& c : cases) {
    double sum = 0;
    for (double m : c.micros) sum += m;
    median[c.name] = Percentile(c.micros, 0.5);
    const double runs = static_cast<double>(c.micros.size());
    std::printf(
        "case %s median_us=%.1f mean_us=%.1f p90_us=%.1f p99_us=%.1f user_us=%.1f sys_us=%.1f "
        "maxrss_kib=%ld\n",
        c.name.c_str(), median[c.name], sum / runs, Percentile(c.micros, 0.9),
        Percentile(c.micros, 0.99), c.user_us / runs, c.sys_us / runs, c.maxrss_kib);
  }
  for (const std::string& r : ratios) {
    const std::vector<std::string> ab = Split(r, '/');
    if (ab.size() != 2 || !median.count(ab[0]) || !median.count(ab[1])) Fail("bad ratio " + r);
    std::printf("ratio %s=%.3f\n", r.c_str(), median[ab[0]] / median[ab[1]]);
  }
  return 0;
}
