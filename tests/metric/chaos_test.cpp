// Request processes saving at once while a killer sends a signal to whichever process holds
// the spool lock at that instant (found through /proc/locks), and a shipper takes every
// rotated file as it appears. What a client was told is stored must be there exactly once,
// no line may be torn, every spool file must start with its header, and the request counters
// must tell the replies, give or take the requests of the processes killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "metric/counters.h"
#include "metric/spool.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 12;
constexpr auto kRoundTime = std::chrono::seconds(8);

// The pids that hold a lock on the file `file` (device and inode) now, from /proc/locks. The
// device counts: another test's file on another file system (a small one mounted for a fault)
// may have the same inode number, and its lock holder is no process of this test's.
std::vector<pid_t> LockHolders(const struct stat& file) {
  std::vector<pid_t> pids;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF" (major and minor in hex); waiters
    // are marked "->".
    std::istringstream fields(line);
    std::string no, type, advisory, mode, pid, where;
    fields >> no >> type;
    if (type == "->") continue;
    fields >> advisory >> mode >> pid >> where;
    if (type != "FLOCK") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &ino) != 3) continue;
    if (ino != file.st_ino || major_no != major(file.st_dev) || minor_no != minor(file.st_dev)) {
      continue;
    }
    pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return pids;
}

// The parent of process `pid`, from /proc; -1 when it is gone. Plain system calls: a process
// that ends while its file is read makes the read fail (ESRCH), which a C++ stream would
// throw, and the killer is a forked copy of the test that must never return into it.
pid_t ParentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* paren = std::strrchr(text, ')');
  char state = 0;
  long ppid = -1;
  if (!paren || std::sscanf(paren + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return static_cast<pid_t>(ppid);
}

// Waits up to a second for `pid` to be stopped (state T): a SIGSTOP is delivered after the
// call that sends it returns, and a process still running may let its lock go meanwhile.
bool AwaitStopped(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 10000; ++i) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* paren = std::strrchr(text, ')');
    if (paren && paren[1] == ' ' && paren[2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

struct Round {
  std::mutex mutex;
  std::set<std::string> acked;
  std::vector<std::string> shipped;  // contents of the rotated files taken
  std::atomic<int> kills{0};
  std::atomic<int> refusals{0};
};

void Ship(const std::string& dir, Round& round) {
  std::vector<std::string> taken = test::TakeRotatedFiles(dir);
  std::lock_guard<std::mutex> lock(round.mutex);
  for (std::string& content : taken) round.shipped.push_back(std::move(content));
}

// A round of kWriters request processes for `round_time`. With `stop`, the killer stops the
// first lock holder it meets (SIGSTOP) for `stop` and then continues it; without, it sends
// `signal_no` to every lock holder it meets.
void RunRound(int signal_no, std::chrono::seconds round_time = kRoundTime,
              std::chrono::seconds stop = std::chrono::seconds(0)) {
  test::TempPanel panel;
  ASSERT_EQ(mkdir((panel / "var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(panel.spool_dir().c_str(), 0755), 0);
  // The spool lock's file, made by the first save.
  const std::string lock_file = panel.spool_dir() + "/" + metric_spool::kLockFile;

  Round round;
  const auto deadline = Clock::now() + round_time;
  std::atomic<bool> writing{true};
  // The killer is a process of its own, forked while this one has a single thread: threads
  // of a process that forks all the time stall at page faults behind each fork, and a
  // stalled killer would meet too few lock holders.
  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  const pid_t killer = fork();
  ASSERT_GE(killer, 0);
  if (killer == 0) {
    // Other tests of a parallel run signal processes by pids that may have been given to
    // this one meanwhile: the killer takes no signal but SIGKILL.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    close(counts[0]);
    std::mt19937 random(std::random_device{}());
    int kills = 0;
    // A forked copy of the test: whatever goes wrong, it ends here, never in the test's code.
    try {
      while (Clock::now() < deadline) {
        struct stat lock;
        const bool made = stat(lock_file.c_str(), &lock) == 0;
        for (pid_t pid : made ? LockHolders(lock) : std::vector<pid_t>()) {
          if (pid == getpid() || pid == getppid()) continue;
          // The holder may be gone by now and its pid given to a process of another test, on a
          // machine whose pids wrap around in seconds: the signal goes through a descriptor of
          // the process, and only to a request process of this test (a child of its parent).
          // Should the process behind the descriptor end after the check, the signal reaches
          // no one.
          const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
          if (process < 0) continue;
          if (ParentOf(pid) == getppid() &&
              syscall(SYS_pidfd_send_signal, process, signal_no, nullptr, 0) == 0) {
            if (stop.count() > 0) {
              // Stopped while it still holds the lock? It may have let it go meanwhile: then
              // it goes on, and the next holder is tried. Asked once it is stopped indeed.
              const bool stopped = AwaitStopped(pid);
              const std::vector<pid_t> now = LockHolders(lock);
              if (!stopped || std::find(now.begin(), now.end(), pid) == now.end()) {
                syscall(SYS_pidfd_send_signal, process, SIGCONT, nullptr, 0);
                close(process);
                continue;
              }
              ++kills;
              std::this_thread::sleep_for(stop);
              syscall(SYS_pidfd_send_signal, process, SIGCONT, nullptr, 0);
              close(process);
              const ssize_t n = write(counts[1], &kills, sizeof kills);
              _exit(n == sizeof kills ? 0 : 1);
            }
            ++kills;
          }
          close(process);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      }
    } catch (...) {
      _exit(2);
    }
    const ssize_t n = write(counts[1], &kills, sizeof kills);
    _exit(n == sizeof kills ? 0 : 1);
  }
  close(counts[1]);
  std::thread shipper([&] {
    while (writing) {
      Ship(panel.spool_dir(), round);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int s = 0; Clock::now() < deadline; ++s) {
        const std::string id = std::to_string(w) + "-" + std::to_string(s);
        // Every third metric is large, so that its append spans pages and can be cut short.
        const size_t pad = s % 3 == 0 ? 50000 : 100;
        test::Request request;
        request.body = "{\"id\":\"" + id + "\",\"pad\":\"" + std::string(pad, 'p') + "\"}";
        const test::Reply reply = test::RunPlugin(panel.path(), request);
        if (reply.out == test::kSuccessReply) {
          std::lock_guard<std::mutex> lock(round.mutex);
          round.acked.insert(id);
        } else if (!reply.out.empty()) {
          ++round.refusals;
          // A save that waits for a stopped lock holder in vain is answered 503.
          if (stop.count() == 0 || reply.out != test::NotStoredReply()) {
            ADD_FAILURE() << id << ": " << reply.out;
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  shipper.join();
  int kills = 0;
  EXPECT_EQ(read(counts[0], &kills, sizeof kills), static_cast<ssize_t>(sizeof kills));
  close(counts[0]);
  int status = 0;
  waitpid(killer, &status, 0);
  round.kills = kills;

  // One more save, with nobody killed: it repairs what the last killed process left.
  test::Request last;
  last.body = R"({"id":"last"})";
  ASSERT_EQ(test::RunPlugin(panel.path(), last).out, test::kSuccessReply);
  round.acked.insert("last");
  Ship(panel.spool_dir(), round);

  if (stop.count() > 0) {
    EXPECT_EQ(round.kills, 1) << "no lock holder was stopped";
    EXPECT_GT(round.refusals, 0) << "no save waited for the stopped holder in vain";
  } else {
    EXPECT_GT(round.kills, 10) << "the killer met too few lock holders to test anything";
    EXPECT_GT(round.shipped.size(), 3u) << "the spool rotated too seldom to test anything";
  }
  std::vector<std::string> files = round.shipped;
  files.push_back(test::ReadFile(panel.spool_file()));
  for (const std::string& name : test::ListDir(panel.spool_dir())) {
    EXPECT_TRUE(name == metric_spool::kFile || name == metric_spool::kNewFile ||
                name == metric_spool::kLockFile)
        << "left for shippers: " << name;
  }

  std::map<std::string, int> stored;
  for (const std::string& content : files) {
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.back(), '\n') << "a torn last line";
    const std::vector<std::string> lines = test::Lines(content);
    ASSERT_EQ(lines[0].rfind(metric_spool::kHeaderPrefix, 0), 0u) << "no header: " << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      Json::Value metric;
      Json::Reader reader;
      ASSERT_TRUE(reader.parse(lines[i], metric, false) && metric.isObject())
          << "torn line: " << lines[i].substr(0, 200);
      ++stored[metric["id"].asString()];
    }
  }
  size_t lost = 0;
  for (const std::string& id : round.acked) {
    if (stored.count(id) == 0) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "acknowledged metrics lost, of " << round.acked.size();
  for (const auto& [id, count] : stored) EXPECT_EQ(count, 1) << "stored twice: " << id;

  // Every request answered is counted, whatever held the lock; a process killed between its
  // count and its reply is counted and never answered, so the counts may pass the replies by
  // one a kill at most, never fall short of them.
  metric_counters::Snapshot counted_by;
  std::string why;
  ASSERT_TRUE(metric_counters::Read(lock_file, &counted_by, &why)) << why;
  uint64_t counted = 0;
  for (uint64_t n : counted_by.requests) counted += n;
  const uint64_t answered = round.acked.size() + static_cast<uint64_t>(round.refusals);
  EXPECT_GE(counted, answered) << "answered requests not counted";
  // A process stopped and continued is killed by nobody: then the counts are exact.
  const uint64_t killed = stop.count() > 0 ? 0 : static_cast<uint64_t>(round.kills);
  EXPECT_LE(counted - std::min(counted, answered), killed)
      << "more counted than answered, beyond one a kill";
  EXPECT_EQ(counted_by.requests[static_cast<size_t>(metric_counters::Outcome::kFailed)],
            static_cast<uint64_t>(round.refusals))
      << "the 503s are not all counted as failed";
  std::cout << "signal " << signal_no << ": " << round.acked.size() << " acknowledged, "
            << stored.size() << " stored, " << round.kills << " lock holders signalled, "
            << round.shipped.size() << " files shipped, " << counted << " requests counted against "
            << answered << " answered\n";
}

TEST(Chaos, LockHoldersKilledLoseNothingAcknowledged) { RunRound(SIGKILL); }

TEST(Chaos, LockHoldersTerminatedLoseNothingAcknowledged) { RunRound(SIGTERM); }

// What an operator may do to the spool lock's file, done again and again while request
// processes save: no process dies, every request is answered as it would be without it, and
// the counters are counters at the end.
TEST(Chaos, AnOperatorsChangesToTheLockFileCostNoReply) {
  test::TempPanel panel;
  const std::string lock = panel.spool_dir() + "/" + metric_spool::kLockFile;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0)).out, test::kSuccessReply);
  const std::string garbage(metric_counters::kFileSize, 'x');
  auto write_over = [](const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (pwrite(fd, text.data(), text.size(), 0) < 0) ADD_FAILURE() << "pwrite";
    close(fd);
  };
  auto replace = [&](const std::string& text) {
    const std::string other = lock + ".other";
    test::WriteFile(other, text);
    chmod(other.c_str(), 0600);
    rename(other.c_str(), lock.c_str());
  };
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"empty", [&] { truncate(lock.c_str(), 0); }},
      {"cut", [&] { truncate(lock.c_str(), 100); }},
      {"grow", [&] { truncate(lock.c_str(), 1 << 20); }},
      {"garbage", [&] { write_over(lock, garbage); }},
      {"replace", [&] { replace(""); }},
      {"replace with garbage", [&] { replace(garbage); }},
  };
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  std::atomic<int> changed{0};
  std::thread operator_thread([&] {
    for (size_t i = 0; Clock::now() < deadline; ++i) {
      changes[i % changes.size()].second();
      ++changed;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::mutex mutex;
  std::set<std::string> acked;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int s = 0; Clock::now() < deadline; ++s) {
        const std::string id = std::to_string(w) + "-" + std::to_string(s);
        test::Request request;
        request.body = "{\"id\":\"" + id + "\"}";
        // Every other one refused, for the counts that take no spool lock.
        if (s % 2 == 1) request.token = "";
        const test::Reply reply = test::RunPlugin(panel.path(), request);
        EXPECT_EQ(reply.status, 0) << id << " died: " << reply.err;
        EXPECT_EQ(reply.out, s % 2 == 1 ? test::AccessDeniedReply(401) : test::kSuccessReply) << id;
        if (s % 2 == 0 && reply.out == test::kSuccessReply) {
          std::lock_guard<std::mutex> guard(mutex);
          acked.insert(id);
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  operator_thread.join();
  // One count more, with the file left alone: it makes counters of whatever is there.
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(1)).out, test::kSuccessReply);
  const metric_counters::Reading reading = metric_counters::ReadCounters(lock);
  EXPECT_EQ(reading.state, metric_counters::Reading::kCounted) << reading.why;
  std::set<std::string> stored;
  for (const std::string& line : test::StoredMetrics(panel)) {
    Json::Value metric;
    Json::Reader reader;
    if (reader.parse(line, metric, false) && metric.isMember("id")) {
      stored.insert(metric["id"].asString());
    }
  }
  for (const std::string& content : test::TakeRotatedFiles(panel.spool_dir())) {
    for (const std::string& line : test::Lines(content)) {
      Json::Value metric;
      Json::Reader reader;
      if (reader.parse(line, metric, false) && metric.isMember("id")) {
        stored.insert(metric["id"].asString());
      }
    }
  }
  size_t lost = 0;
  for (const std::string& id : acked) lost += stored.count(id) == 0;
  EXPECT_EQ(lost, 0u) << "acknowledged metrics lost, of " << acked.size();
  EXPECT_GT(changed.load(), 100) << "too few changes to test anything";
  std::cout << changed.load() << " changes to the lock file, " << acked.size()
            << " metrics acknowledged\n";
}

// A lock holder stopped for longer than a save waits (10 s): the saves meanwhile are answered
// 503, each counted as failed, and once it goes on, every request is counted exactly.
TEST(Chaos, ALockHolderStoppedCostsNoCount) {
  RunRound(SIGSTOP, std::chrono::seconds(13), std::chrono::seconds(11));
}

}  // namespace
