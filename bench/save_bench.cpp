// The plug-in's save path inside one process: rendering, the spool lock, the rotation tests and
// the append, against the least that storing a line takes, one open/write/close of it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "drk/log.h"
#include "metric/metric_cgi.h"
#include "metric/spool.h"

namespace {

// A metric of about 200 bytes once rendered, as a typical client sends.
Json::Value Metric() {
  Json::Value metric;
  metric["name"] = "panel.request";
  metric["host"] = "web-01.example.net";
  metric["duration_ms"] = 12.5;
  metric["status"] = 200;
  metric["path"] = "/api/v2/domains/example.net/records";
  metric["agent"] = "metric-client/1.4";
  metric["ip"] = "192.0.2.7";
  return metric;
}

// A fresh working directory, the panel root of the benchmark; removed at exit.
class PanelRoot {
 public:
  PanelRoot() {
    char pattern[] = "/tmp/save-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path_ = pattern;
    if (chdir(path_.c_str()) != 0) std::abort();
  }
  ~PanelRoot() {
    if (chdir("/") != 0) return;
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }

  // Removes the spool's files, so that every run starts below the rotation limits.
  void ClearSpool() {
    const std::string dir = path_ + "/" + SpoolDir();
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }

 private:
  std::string path_;
};

PanelRoot& Root() {
  static PanelRoot root;
  return root;
}

// The whole save as a request does it, its debug line included (level 9, as the plug-in logs).
void BM_Save(benchmark::State& state) {
  Root().ClearSpool();
  drk_log::Init("save_bench", static_cast<int>(state.range(0)));
  const Json::Value metric = Metric();
  int64_t n = 0;
  for (auto _ : state) {
    Save(metric);
    if (++n % 400 == 0) {  // stay below the size limit: no rotation within a second
      state.PauseTiming();
      Root().ClearSpool();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Save)->Arg(0)->Arg(9)->ArgName("log_level");

// The baseline: the same line appended with one open, one write and one close.
void BM_BareWrite(benchmark::State& state) {
  Root().ClearSpool();
  Json::FastWriter writer;
  std::string line = writer.write(Metric());
  const std::string path = "bare.tmp";
  int64_t n = 0;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("cannot write");
      break;
    }
    close(fd);
    if (++n % 400 == 0) {
      state.PauseTiming();
      unlink(path.c_str());
      state.ResumeTiming();
    }
  }
  unlink(path.c_str());
}
BENCHMARK(BM_BareWrite);

}  // namespace

BENCHMARK_MAIN();
