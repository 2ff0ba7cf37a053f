// Faults of a save, each made to happen for real in the built plug-in: a file where a
// directory must be, a directory where a file must be, a file size limit, a full file
// system, permission bits that refuse, a missing token file. For every step of a save that
// can fail, what must hold: the error reply when the metric was not stored and the success
// reply when it was, no partial line and no earlier metric changed or lost (the spool tool's
// check finds every file sound), and the next request stored once the fault is gone.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "metric/counters.h"
#include "metric/spool.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using test::ReadFile;
using test::Request;
using test::TempPanel;

constexpr long kT = 1797946270;  // 2026-12-22 13:31:10 UTC

// A small tmpfs mounted on the spool directory while the object lives, and filled up on
// request. Mounting needs root (CAP_SYS_ADMIN); where that is refused the row is skipped.
class SmallFs {
 public:
  explicit SmallFs(const std::string& dir) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,nr_inodes=64") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Takes every free block: what is left is the room inside pages already in use.
  void FillBlocks() {
    const std::string path = dir_ + "/fill_blocks";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    const std::string chunk(4096, '\0');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
    }
    std::fclose(f);
  }
  // Takes free blocks until about `left` bytes are free.
  void FillUpTo(uint64_t left) {
    struct statvfs st;
    ASSERT_EQ(statvfs(dir_.c_str(), &st), 0);
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free, left);
    test::WriteFile(dir_ + "/fill_" + std::to_string(++fills_), std::string(free - left, '\0'));
  }
  // Takes every free inode.
  void FillInodes() {
    for (int i = 0;; ++i) {
      const std::string path = dir_ + "/fill_inode_" + std::to_string(i);
      FILE* f = std::fopen(path.c_str(), "w");
      if (!f) break;
      std::fclose(f);
    }
  }
  void Empty() {
    for (const std::string& name : test::ListDir(dir_)) {
      if (name.rfind("fill_", 0) == 0) unlink((dir_ + "/" + name).c_str());
    }
  }

 private:
  std::string dir_;
  int fills_ = 0;
  bool mounted_ = false;
  std::string error_;
};

// What a row's set-up may need besides the panel.
struct Scene {
  TempPanel& panel;
  Request& request;  // the request that meets the fault
  std::unique_ptr<SmallFs> fs;
  std::string saved;  // anything a row puts back afterwards
  std::string skip;   // set when the machine cannot make this fault
};

struct Fault {
  const char* step;
  const char* way;
  bool prior;  // store a metric first, at kT
  long at;     // the faulty request's clock; kT + 60 makes it rotate a prior spool file first
  std::function<void(Scene&)> make;
  std::function<void(Scene&)> clear;
  bool stored;          // the faulty request's metric is stored
  std::string error;    // the error in the log (or the reply's, when refused), when not stored
  bool killed = false;  // the process dies in the middle: no reply, nothing stored
  const char* next_log = "";  // what the next request's log shows
};

void Mkdirs(const TempPanel& panel) {
  mkdir((panel / "var").c_str(), 0755);
  mkdir(panel.spool_dir().c_str(), 0755);
}

void NeedPermissions(Scene& s) {
  if (!test::PermissionsCanBind()) {
    s.skip =
        "running as root where CAP_DAC_OVERRIDE cannot be dropped: permission bits do "
        "not bind";
  }
  s.request.honour_permissions = true;
}

void MountSmallFs(Scene& s) {
  s.fs = std::make_unique<SmallFs>(s.panel.spool_dir());
  if (!s.fs->mounted()) s.skip = "cannot mount a small tmpfs here: " + s.fs->error();
}

// The spool directory's files by name, without the filler of a full file system.
std::map<std::string, std::string> SpoolFiles(const TempPanel& panel) {
  std::map<std::string, std::string> files;
  for (const std::string& name : test::ListDir(panel.spool_dir())) {
    // The lock file holds the request counters, which change with every request, whatever it
    // did to the spool: only that it is there counts.
    if (name.rfind("fill_", 0) != 0) {
      files[name] = name == metric_spool::kLockFile ? std::string("(the lock)")
                                                    : ReadFile(panel.spool_dir() + "/" + name);
    }
  }
  return files;
}

// Every metric line of the spool, sorted; an unfinished last line (the remains of an append
// whose process died) is no metric.
std::vector<std::string> EveryStoredMetric(const TempPanel& panel) {
  std::vector<std::string> metrics;
  for (const auto& [name, content] : SpoolFiles(panel)) {
    if (name == "metric.new") continue;
    const std::vector<std::string> lines = test::Lines(content.substr(0, content.rfind('\n') + 1));
    for (size_t i = 1; i < lines.size(); ++i) metrics.push_back(lines[i]);
  }
  std::sort(metrics.begin(), metrics.end());
  return metrics;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Fault, EveryStepOfASave) {
  const Fault faults[] = {
      {"making the spool directory", "a file where var/ must be", false, kT + 1,
       [](Scene& s) { test::WriteFile(s.panel / "var", ""); },
       [](Scene& s) { unlink((s.panel / "var").c_str()); }, false,
       "drk_file: open 'var/qevdrk_metric': Not a directory"},
      {"creating the spool file", "a file where the spool directory must be", false, kT + 1,
       [](Scene& s) {
         mkdir((s.panel / "var").c_str(), 0755);
         test::WriteFile(s.panel.spool_dir(), "");
       },
       [](Scene& s) { unlink(s.panel.spool_dir().c_str()); }, false,
       "drk_file: open 'var/qevdrk_metric': Not a directory"},
      {"creating the spool file", "no inode left after the rotation", true, kT + 60,
       [](Scene& s) {
         if (s.fs->mounted()) s.fs->FillInodes();
       },
       [](Scene& s) { s.fs->Empty(); }, false,
       "drk_file: create 'var/qevdrk_metric/metric.new': No space left on device"},
      {"creating the spool file", "a spool directory without write permission", false, kT + 1,
       [](Scene& s) {
         NeedPermissions(s);
         Mkdirs(s.panel);
         // The lock file, as any earlier save leaves it.
         test::WriteFile(s.panel.spool_dir() + "/" + metric_spool::kLockFile, "");
         chmod((s.panel.spool_dir() + "/" + metric_spool::kLockFile).c_str(), 0600);
         chmod(s.panel.spool_dir().c_str(), 0555);
       },
       [](Scene& s) { chmod(s.panel.spool_dir().c_str(), 0755); }, false,
       "drk_file: create 'var/qevdrk_metric/metric.new': Permission denied"},
      {"making the spool lock's file", "a spool directory without it and without write permission",
       false, kT + 1,
       [](Scene& s) {
         NeedPermissions(s);
         Mkdirs(s.panel);
         chmod(s.panel.spool_dir().c_str(), 0555);
       },
       [](Scene& s) { chmod(s.panel.spool_dir().c_str(), 0755); }, false,
       "drk_file: open 'var/qevdrk_metric/metric.lock': Permission denied"},
      {"writing the header", "a file size limit, after the rotation", true, kT + 60,
       [](Scene& s) { s.request.file_size_limit = 10; }, [](Scene&) {}, false,
       "drk_file: write 'var/qevdrk_metric/metric.tmp': File too large"},
      {"writing the header", "no block left after the rotation", true, kT + 60,
       [](Scene& s) {
         if (s.fs->mounted()) s.fs->FillBlocks();
       },
       [](Scene& s) { s.fs->Empty(); }, false,
       "drk_file: write 'var/qevdrk_metric/metric.tmp': No space left on device"},
      {"taking the lock", "a spool directory without read permission", true, kT + 1,
       [](Scene& s) {
         NeedPermissions(s);
         chmod(s.panel.spool_dir().c_str(), 0300);
       },
       [](Scene& s) { chmod(s.panel.spool_dir().c_str(), 0755); }, false,
       "drk_file: open 'var/qevdrk_metric': Permission denied"},
      {"the rotation's move", "the rotated file's name taken", true, kT + 60,
       [](Scene& s) {
         test::WriteFile(s.panel.spool_dir() + "/metric_" + std::to_string(kT + 60),
                         metric_spool::kHeaderPrefix +
                             std::string("2026-12-22 13:30:00.000 +0000\n") + test::MetricLine(0) +
                             "\n");
       },
       [](Scene&) {}, true, ""},
      {"the rotation's move", "a spool directory without write permission", true, kT + 60,
       [](Scene& s) {
         NeedPermissions(s);
         chmod(s.panel.spool_dir().c_str(), 0555);
       },
       [](Scene& s) { chmod(s.panel.spool_dir().c_str(), 0755); }, true, ""},
      {"the append", "a file size limit", true, kT + 1,
       [](Scene& s) {
         s.request.body = "{\"n\":1,\"pad\":\"" + std::string(300, 'x') + "\"}";
         s.request.file_size_limit = ReadFile(s.panel.spool_file()).size() + 100;
       },
       [](Scene&) {}, false, "drk_file: append 'var/qevdrk_metric/metric.tmp': File too large"},
      {"the append", "no block left", true, kT + 1,
       [](Scene& s) {
         s.request.body = "{\"n\":1,\"pad\":\"" + std::string(9000, 'x') + "\"}";
         if (s.fs->mounted()) s.fs->FillBlocks();
       },
       [](Scene& s) { s.fs->Empty(); }, false,
       "drk_file: append 'var/qevdrk_metric/metric.tmp': No space left on device"},
      {"writing the log", "a file where var/log/ must be", true, kT + 1,
       [](Scene& s) {
         rename((s.panel / "var/log").c_str(), (s.panel / "log.old").c_str());
         test::WriteFile(s.panel / "var/log", "");
       },
       [](Scene& s) { unlink((s.panel / "var/log").c_str()); }, true, ""},
      {"writing the log", "a directory where the log file must be", true, kT + 1,
       [](Scene& s) {
         unlink((s.panel / "var/log/metric_cgi.log").c_str());
         mkdir((s.panel / "var/log/metric_cgi.log").c_str(), 0755);
       },
       [](Scene& s) { rmdir((s.panel / "var/log/metric_cgi.log").c_str()); }, true, ""},
      {"the append", "the process killed with half of the line written", true, kT + 1,
       [](Scene& s) {
         s.request.body = "{\"n\":1,\"pad\":\"" + std::string(9000, 'x') + "\"}";
         s.request.fault = "write:metric.tmp:1:short-kill";
       },
       [](Scene&) {}, false, "", true, "Cut 4"},
      {"the append", "a file size limit, and the cut back fails", true, kT + 1,
       [](Scene& s) {
         s.request.body = "{\"n\":1,\"pad\":\"" + std::string(300, 'x') + "\"}";
         s.request.file_size_limit = ReadFile(s.panel.spool_file()).size() + 100;
         s.request.fault = "ftruncate:metric.tmp:1:EIO";
       },
       [](Scene&) {}, false, "drk_file: append 'var/qevdrk_metric/metric.tmp': File too large",
       false, "Cut 100 bytes"},
      {"repairing an unfinished last line", "ftruncate fails", true, kT + 1,
       [](Scene& s) {
         test::WriteFile(s.panel.spool_file(), ReadFile(s.panel.spool_file()) + "{\"n\":9,\"pa");
         s.request.fault = "ftruncate:metric.tmp:1:EIO";
       },
       [](Scene&) {}, false,
       "drk_file: cut back 'var/qevdrk_metric/metric.tmp': Input/output error", false,
       "Cut 10 bytes"},
      {"creating the spool file", "the process killed before the header is written", false, kT + 1,
       [](Scene& s) { s.request.fault = "write:metric.new:1:kill"; }, [](Scene&) {}, false, "",
       true, "left by a process that died while making a spool file"},
      {"the rotation's move", "the process killed right after the move", true, kT + 60,
       [](Scene& s) { s.request.fault = "renameat2:metric.tmp:1:kill-after"; }, [](Scene&) {},
       false, "", true},
      {"the rotation's move", "closing the rotated file's descriptor fails", true, kT + 60,
       [](Scene& s) { s.request.fault = "close:metric_:1:EIO"; }, [](Scene&) {}, true, ""},
      {"the rotation's move", "no rename that refuses to replace: link and unlink instead", true,
       kT + 60, [](Scene& s) { s.request.fault = "renameat2:metric:0:EINVAL"; }, [](Scene&) {},
       true, ""},
      {"opening the spool directory", "a symbolic link in place of the spool directory", false,
       kT + 1,
       [](Scene& s) {
         mkdir((s.panel / "var").c_str(), 0755);
         mkdir((s.panel / "elsewhere").c_str(), 0755);
         symlink((s.panel / "elsewhere").c_str(), s.panel.spool_dir().c_str());
       },
       [](Scene& s) {
         unlink(s.panel.spool_dir().c_str());
         EXPECT_EQ(test::ListDir(s.panel / "elsewhere"), std::vector<std::string>{});
       },
       false, "drk_file: open 'var/qevdrk_metric': Too many levels of symbolic links"},
      {"opening the spool file", "a symbolic link in place of the spool file", true, kT + 1,
       [](Scene& s) {
         rename(s.panel.spool_file().c_str(), (s.panel / "real").c_str());
         symlink((s.panel / "real").c_str(), s.panel.spool_file().c_str());
         s.saved = ReadFile(s.panel / "real");
       },
       [](Scene& s) {
         EXPECT_EQ(ReadFile(s.panel / "real"), s.saved) << "written through the link";
         unlink(s.panel.spool_file().c_str());
         rename((s.panel / "real").c_str(), s.panel.spool_file().c_str());
       },
       false, "metric_cgi: 'var/qevdrk_metric/metric.tmp' is not a regular file"},
      {"authorizing", "no token file", true, kT + 1,
       [](Scene& s) {
         s.saved = ReadFile(s.panel / "etc/qevdrk_tokens");
         unlink((s.panel / "etc/qevdrk_tokens").c_str());
       },
       [](Scene& s) { test::WriteFile(s.panel / "etc/qevdrk_tokens", s.saved); }, false,
       "metric_cgi: access_denied"},
      {"authorizing", "a directory where the token file must be", true, kT + 1,
       [](Scene& s) {
         s.saved = ReadFile(s.panel / "etc/qevdrk_tokens");
         unlink((s.panel / "etc/qevdrk_tokens").c_str());
         mkdir((s.panel / "etc/qevdrk_tokens").c_str(), 0755);
       },
       [](Scene& s) {
         rmdir((s.panel / "etc/qevdrk_tokens").c_str());
         test::WriteFile(s.panel / "etc/qevdrk_tokens", s.saved);
       },
       false, "metric_cgi: access_denied"},
      {"authorizing", "a token file without read permission", true, kT + 1,
       [](Scene& s) {
         NeedPermissions(s);
         chmod((s.panel / "etc/qevdrk_tokens").c_str(), 0);
       },
       [](Scene& s) { chmod((s.panel / "etc/qevdrk_tokens").c_str(), 0644); }, false,
       "metric_cgi: access_denied"},
  };
  const std::regex needs_fs("no (inode|block) left.*");
  std::vector<std::string> skipped;
  for (const Fault& f : faults) {
    const std::string name = std::string(f.step) + ": " + f.way;
    SCOPED_TRACE(name);
    TempPanel panel;
    Request request = test::MetricRequest(1, f.at);
    Scene scene{panel, request, nullptr, "", ""};
    if (std::regex_match(f.way, needs_fs)) {
      Mkdirs(panel);
      MountSmallFs(scene);
      // These rows are about writes that fail on a full file system; the free-space floor,
      // which would refuse the save before it writes, is tested on its own.
      request.env[metric_spool::kMinFreeSetting] = "0";
    }
    if (scene.skip.empty() && f.prior) {
      ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0, kT)).out, test::kSuccessReply);
    }
    if (scene.skip.empty()) f.make(scene);
    if (!scene.skip.empty()) {
      skipped.push_back(name + " (" + scene.skip + ")");
      continue;
    }
    const std::map<std::string, std::string> files_before = SpoolFiles(panel);
    std::vector<std::string> expected = EveryStoredMetric(panel);

    const size_t started = Count(panel.log(), " CGI started\n");
    const test::Reply reply = test::RunPlugin(panel.path(), request);
    if (f.killed) {
      EXPECT_EQ(reply.status, 128 + SIGKILL) << reply.err;
      EXPECT_EQ(reply.out, "");
    } else if (f.stored) {
      EXPECT_EQ(reply.status, 0) << reply.err;
      EXPECT_EQ(reply.out, test::kSuccessReply);
      expected.push_back(test::Lines(ReadFile(panel.spool_file())).back());
      EXPECT_EQ(expected.back().rfind("{\"ip\":\"192.0.2.7\",\"n\":1", 0), 0u) << expected.back();
    } else {
      EXPECT_EQ(reply.status, 0) << reply.err;
      // A failed save tells the client so in plain words, with 503 so that it sends again;
      // the operation, the path and the system's reason go to the log.
      if (f.error == "metric_cgi: access_denied") {
        EXPECT_EQ(reply.out, test::AccessDeniedReply(401, "invalid_token"));
      } else {
        EXPECT_EQ(reply.out, test::NotStoredReply());
        // Unless the fault keeps the log from being written too.
        if (Count(panel.log(), " CGI started\n") > started) {
          EXPECT_NE(panel.log().find(f.error), std::string::npos) << panel.log();
        }
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EveryStoredMetric(panel), expected) << "an earlier metric lost or a partial one kept";
    for (const auto& [file, content] : files_before) {
      if (file == metric_spool::kFile || file == metric_spool::kLockFile) continue;
      EXPECT_EQ(ReadFile(panel.spool_dir() + "/" + file), content) << file;
    }

    f.clear(scene);
    const size_t log_before =
        test::FileExists(panel / "var/log/metric_cgi.log") ? panel.log().size() : 0;
    EXPECT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(2, kT + 120)).out,
              test::kSuccessReply)
        << "the next request, with the fault gone";
    EXPECT_NE(panel.log().find(f.next_log, log_before), std::string::npos) << panel.log();
    EXPECT_FALSE(test::FileExists(panel.spool_dir() + "/metric.new"));
    expected.push_back(test::MetricLine(2));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EveryStoredMetric(panel), expected);
    const test::Reply check = test::RunSpoolTool({"check"}, panel.path(), kT + 120);
    EXPECT_EQ(check.status, 0) << check.out;
  }
  if (!skipped.empty()) {
    std::string list;
    for (const std::string& s : skipped) list += "\n  " + s;
    GTEST_SKIP() << "faults this machine cannot make:" << list;
  }
}

TEST(Fault, ASaveWaitsForAStoppedLockHolderTenSecondsAtMost) {
  TempPanel panel;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0, kT)).out, test::kSuccessReply);
  const std::string before = ReadFile(panel.spool_file());
  {
    test::StoppedLockHolder holder(panel);
    const test::Reply reply = test::RunPlugin(panel.path(), test::MetricRequest(1, kT + 1));
    ASSERT_EQ(holder.Fate(), "stopped") << "the holder let the lock go: the test proves nothing";
    EXPECT_EQ(reply.out, test::NotStoredReply());
    EXPECT_NE(
        panel.log().find("the spool lock 'var/qevdrk_metric/metric.lock' was not had within 10 s"),
        std::string::npos)
        << panel.log();
    EXPECT_EQ(ReadFile(panel.spool_file()), before) << "stored although refused";
  }
  EXPECT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(2, kT + 2)).out, test::kSuccessReply);
  EXPECT_EQ(EveryStoredMetric(panel),
            (std::vector<std::string>{test::MetricLine(0), test::MetricLine(2)}));
  // The save that could not have the lock is counted as failed all the same: every reply is
  // counted as what it said.
  metric_counters::Snapshot counts;
  std::string why;
  ASSERT_TRUE(
      metric_counters::Read(panel.spool_dir() + "/" + metric_spool::kLockFile, &counts, &why))
      << why;
  EXPECT_EQ(counts.requests[static_cast<size_t>(metric_counters::Outcome::kStored)], 2u);
  EXPECT_EQ(counts.requests[static_cast<size_t>(metric_counters::Outcome::kFailed)], 1u);
}

// A reader of the spool (another user, in the spool directory's group) holds every lock it
// can open for as long as it likes: the spool directory itself, and the lock file if it
// could open it. Saves go on storing, and the lock file is one it cannot open. Root only.
TEST(Fault, AReaderInTheSpoolGroupCannotHoldTheSpoolLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempPanel panel;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0, kT)).out, test::kSuccessReply);
  struct stat dir;
  ASSERT_EQ(stat(panel.spool_dir().c_str(), &dir), 0);
  const std::string lock = panel.spool_dir() + "/" + metric_spool::kLockFile;
  struct stat file;
  ASSERT_EQ(lstat(lock.c_str(), &file), 0) << "no lock file after a save";
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, dir.st_uid);
  // Searchable, so that the reader can reach the lock file.
  ASSERT_EQ(chmod(panel.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((panel / "var").c_str(), 0755), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    if (setgroups(0, nullptr) != 0 || setgid(dir.st_gid) != 0 || setuid(65534) != 0) _exit(1);
    // 'd': held the directory; 'f': opened the lock file as well, and holds it.
    const int dir_fd = open(panel.spool_dir().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0 || flock(dir_fd, LOCK_EX) != 0) _exit(1);
    const int fd = open(lock.c_str(), O_RDONLY);
    const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'f' : 'd';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  EXPECT_EQ(read(ready[0], &held, 1), 1) << "the reader did not start";
  close(ready[0]);
  EXPECT_EQ(held, 'd') << "the reader opened and holds the lock file";
  const test::Reply reply = test::RunPlugin(panel.path(), test::MetricRequest(1, kT + 1));
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  EXPECT_EQ(reply.out, test::kSuccessReply) << panel.log();
  EXPECT_EQ(EveryStoredMetric(panel),
            (std::vector<std::string>{test::MetricLine(0), test::MetricLine(1)}));
}

// A spool directory without the lock file (made by an older version) gets it at the next
// save, and one whose lock file others could open is refused with nothing stored.
TEST(Fault, TheLockFileIsMadeWhenMissingAndRefusedWhenOpenToOthers) {
  TempPanel panel;
  ASSERT_EQ(mkdir((panel / "var").c_str(), 0750), 0);
  ASSERT_EQ(mkdir(panel.spool_dir().c_str(), 0750), 0);
  const std::string lock = panel.spool_dir() + "/" + metric_spool::kLockFile;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0, kT)).out, test::kSuccessReply);
  struct stat file;
  ASSERT_EQ(lstat(lock.c_str(), &file), 0) << "no lock file after a save";
  EXPECT_EQ(file.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod(lock.c_str(), 0640), 0);
  EXPECT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(1, kT + 1)).out,
            test::NotStoredReply());
  EXPECT_NE(panel.log().find("is no regular file of the spool directory's owner with mode 0600"),
            std::string::npos)
      << panel.log();
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(symlink("metric.tmp", lock.c_str()), 0);
  EXPECT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(2, kT + 2)).out,
            test::NotStoredReply());
  ASSERT_EQ(unlink(lock.c_str()), 0);
  EXPECT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(3, kT + 3)).out, test::kSuccessReply);
  EXPECT_EQ(EveryStoredMetric(panel),
            (std::vector<std::string>{test::MetricLine(0), test::MetricLine(3)}));
}

// The pid of a stopped child of this process, waiting up to `seconds`; -1 when none stops.
pid_t StoppedChild(int seconds) {
  for (int tries = 0; tries < seconds * 100; ++tries) {
    for (const std::string& name : test::ListDir("/proc")) {
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = ReadFile("/proc/" + name + "/stat");
      char state = 0;
      long ppid = 0;
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos ||
          std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2) {
        continue;
      }
      if (state == 'T' && ppid == getpid()) return static_cast<pid_t>(std::stol(name));
    }
    usleep(10000);
  }
  return -1;
}

// Rotated files never change, so check reads them without the lock: saves go on meanwhile.
TEST(Fault, CheckLeavesTheSpoolLockFreeWhileItReadsRotatedFiles) {
  TempPanel panel;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0, kT)).out, test::kSuccessReply);
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(1, kT + 60)).out,
            test::kSuccessReply);
  ASSERT_TRUE(test::FileExists(panel.spool_dir() + "/metric_" + std::to_string(kT + 60)));
  test::Reply check;
  std::thread checker([&] {
    check = test::RunSpoolTool({"check"}, panel.path(), kT + 61, "openat:metric_:1:stop");
  });
  const pid_t stopped = StoppedChild(30);
  ASSERT_GT(stopped, 0) << "check never reached the rotated file";
  const test::Reply reply = test::RunPlugin(panel.path(), test::MetricRequest(2, kT + 62));
  kill(stopped, SIGCONT);
  checker.join();
  EXPECT_EQ(reply.out, test::kSuccessReply) << "the save waited for check";
  EXPECT_EQ(check.status, 0) << check.out;
}

// Below its free-space floor the spool takes nothing more, and the client is told to send again
// later; the operator's check says so before it happens. On a 256 KiB tmpfs.
TEST(Fault, TheFreeSpaceFloorKeepsTheSpoolOffAFullDisk) {
  const struct {
    const char* name;
    std::string setting;  // QEVDRK_SPOOL_MIN_FREE; empty for unset
    uint64_t left;        // bytes left free before the request
    bool stored;
    const char* check;  // what check reports, or empty when the spool is sound
    // Bytes left free on the log's file system, a small one of its own (0: all of it): the
    // log is held to the floor on its own file system.
    uint64_t log_left = 0;
  } cases[] = {
      {"the default 5 %, room enough", "", 64 * 1024, true, ""},
      {"the default 5 %, below it", "", 8 * 1024, false, "below its free-space floor"},
      {"bytes, room enough", "100K", 160 * 1024, true, ""},
      {"bytes, within 10 % of the floor", "100K", 108 * 1024, true,
       "within 10 % of its free-space floor"},
      {"bytes, the save would cross the floor", "100K", 102 * 1024, false,
       "within 10 % of its free-space floor"},
      {"a percentage, below it", "50%", 120 * 1024, false, "below its free-space floor"},
      {"no floor", "0", 8 * 1024, true, ""},
      {"the log's file system below the floor, the spool's not", "100K", 160 * 1024, true, "",
       40 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Mkdirs(panel);
    SmallFs fs(panel.spool_dir());
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << fs.error();
    SmallFs log_fs(panel / "var/log");
    ASSERT_TRUE(log_fs.mounted()) << log_fs.error();
    if (c.log_left > 0) log_fs.FillUpTo(c.log_left);
    Request request = test::MetricRequest(1, kT);
    request.body = "{\"n\":1,\"pad\":\"" + std::string(3000, 'x') + "\"}";
    if (!c.setting.empty()) request.env[metric_spool::kMinFreeSetting] = c.setting;
    fs.FillUpTo(c.left);

    Request check;
    check.env = request.env;
    const test::Reply report = test::RunSpoolTool({"check"}, panel.path(), check);
    if (*c.check) {
      EXPECT_EQ(report.status, 1) << report.out;
      EXPECT_NE(report.out.find(std::string("var/qevdrk_metric: ") + c.check), std::string::npos)
          << report.out;
    } else {
      EXPECT_EQ(report.status, 0) << report.out;
    }

    const test::Reply reply = test::RunPlugin(panel.path(), request);
    if (c.stored) {
      EXPECT_EQ(reply.out, test::kSuccessReply);
      EXPECT_TRUE(test::FileExists(panel.spool_file()));
      const std::vector<std::string> lines = test::Lines(panel.log());
      if (c.log_left > 0) {
        // One line says so, and nothing else is written.
        ASSERT_EQ(lines.size(), 1u) << panel.log();
        EXPECT_NE(lines[0].find(" drk.log 3 the log stops: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("(QEVDRK_SPOOL_MIN_FREE=" + c.setting + ")"), std::string::npos)
            << lines[0];
      } else {
        EXPECT_EQ(panel.log().find("the log stops"), std::string::npos) << panel.log();
      }
    } else {
      EXPECT_EQ(reply.out, test::SpoolFullReply());
      EXPECT_FALSE(test::FileExists(panel.spool_file()));
      EXPECT_NE(panel.log().find("qevdrk.metric_cgi 3 The spool's file system has "),
                std::string::npos)
          << panel.log();
    }
  }
}

// A floor setting that cannot be read never means no floor: saves are refused, and the log
// names the setting.
TEST(Fault, AMalformedFloorSettingRefusesSaves) {
  for (const char* setting : {"5 %", "abc", "101%", "1T", "-1", "5%%", "0x10"}) {
    SCOPED_TRACE(setting);
    TempPanel panel;
    Request request = test::MetricRequest(1, kT);
    request.env[metric_spool::kMinFreeSetting] = setting;
    EXPECT_EQ(test::RunPlugin(panel.path(), request).out, test::NotStoredReply());
    EXPECT_FALSE(test::FileExists(panel.spool_file()));
    EXPECT_NE(panel.log().find(std::string("qevdrk.metric_cgi 3 Save failed, 1 metric(s) not "
                                           "stored: metric_cgi: QEVDRK_SPOOL_MIN_FREE '") +
                               setting + "'"),
              std::string::npos)
        << panel.log();
  }
}

}  // namespace
