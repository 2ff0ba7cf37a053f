// The shipper driven through its seam: ShipLoop (tools/ship_loop.h) with a sink in memory
// that answers as a script says, on a real panel root with a rotated file. Each run of the
// shipper is a process of its own (forked, no exec), so that a shipper killed between parts is
// killed for real and the next run starts from what the first left on disk; the sink notes
// what it took in files of the test, as a store would keep it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/ship_loop.h"
#include "tools/ship_options.h"
#include "tools/ship_sink.h"
#include "tools/ship_stop.h"

namespace {

using spool_ship::Answer;
using spool_ship::Batch;

// What the store does with one POST.
struct Step {
  enum Kind {
    kTake,           // stores the batch (one it has already, by its identity, it drops)
    kRowError,       // a content error naming row `row`
    kContentError,   // a content error naming no row
    kBusy,           // 503 with Retry-After: 2
    kCommitNoReply,  // stores the batch, but the reply is lost: a timeout
    kKill,           // the shipper is killed before the store answers (nothing stored)
  };
  Kind kind = kTake;
  size_t row = 0;
};

// A store in memory, scripted by POST number (counted over every run of the test): beyond
// the script it takes each batch, unless the batch holds a line marked bad, which it refuses
// as a content error naming no row. What it takes, and every POST, it appends to files in
// `dir`, for the test to read after the shipper's process has gone.
class ScriptedSink : public spool_ship::Sink {
 public:
  ScriptedSink(std::string dir, std::vector<Step> script)
      : dir_(std::move(dir)), script_(std::move(script)) {}

  Answer Deliver(const Batch& batch) override {
    const size_t post = test::Lines(Read("posts")).size() + 1;
    Append("posts", batch.identity + " " + std::to_string(batch.count) + "\n");
    Step step;
    if (post <= script_.size()) {
      step = script_[post - 1];
    } else if (batch.lines.find("\"bad\"") != std::string::npos) {
      step.kind = Step::kContentError;
    }
    Answer a;
    a.replied = true;
    switch (step.kind) {
      case Step::kTake:
      case Step::kCommitNoReply:
        Take(batch);
        if (step.kind == Step::kCommitNoReply) {
          a.replied = false;
          a.error = "Operation timed out after 60000 milliseconds";
          return a;
        }
        a.status = 200;
        a.verdict = Answer::kDelivered;
        return a;
      case Step::kRowError:
        a.status = 500;
        a.code = 27;
        a.verdict = Answer::kContentError;
        a.excerpt = "Code: 27, e.displayText() = DB::Exception: Cannot parse input: (at row " +
                    std::to_string(step.row) + ")\n";
        return a;
      case Step::kContentError:
        a.status = 400;
        a.verdict = Answer::kContentError;
        a.excerpt = "Cannot parse input";
        return a;
      case Step::kBusy:
        a.status = 503;
        a.verdict = Answer::kRetryLater;
        a.delay = std::chrono::milliseconds(2000);
        return a;
      case Step::kKill:
        ::raise(SIGKILL);
    }
    return a;
  }

 private:
  void Take(const Batch& batch) {
    // A replicated table drops a block it has: the same identity, the same bytes.
    for (const std::string& seen : test::Lines(Read("identities"))) {
      if (seen == batch.identity) return;
    }
    Append("identities", batch.identity + "\n");
    Append("stored", batch.lines.back() == '\n' ? batch.lines : batch.lines + "\n");
    // Every line is in: a follower is told to stop, as by SIGTERM (blocked: it waits for the
    // shipper's look between files).
    if (test::Lines(Read("stored")).size() >= expected_) ::raise(SIGTERM);
  }
  std::string Read(const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    return test::FileExists(path) ? test::ReadFile(path) : "";
  }
  void Append(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::app) << text;
  }

  const std::string dir_;
  const std::vector<Step> script_;

 public:
  size_t expected_ = ~size_t{0};  // lines after which a follower is stopped
};

struct Row {
  const char* name;
  int lines;            // the file's metric lines, {"n":1} and on
  int bad;              // a line (from 1) marked bad, refused whole by the rule above; 0: none
  uint64_t part_bytes;  // --max-post-bytes
  bool follow;          // --follow (stopped once every line is stored)
  std::vector<Step> script;
  std::vector<int> exits;     // each run's exit status, -SIGKILL for one killed
  size_t posts;               // POSTs in all
  std::vector<int> rejected;  // lines (from 1) set aside
  const char* log = "";       // a line the shipper logs
};

std::string Line(int n, int bad) {
  return n == bad ? "{\"n\":" + std::to_string(n) + ",\"v\":\"bad\"}"
                  : "{\"n\":" + std::to_string(n) + "}";
}

// Runs the shipper once, in a process of its own; answers its exit status (-signal when a
// signal ended it).
int RunShipper(const test::TempDir& store, const Row& row, const std::string& root) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string log = store / "ship.log";
    std::FILE* f = std::freopen(log.c_str(), "a", stderr);
    if (!f || ::chdir(root.c_str()) != 0) ::_exit(99);
    spool_ship::BlockStopSignals();
    spool_ship::Options options;
    options.url = "http://127.0.0.1:9/collect";  // no ClickHouse table: lines go as they are
    options.max_post_bytes = row.part_bytes;
    options.follow = row.follow;
    options.interval = 0.05;
    ScriptedSink sink(store.path(), row.script);
    sink.expected_ = static_cast<size_t>(row.lines - static_cast<int>(row.rejected.size()));
    ::_exit(spool_ship::ShipLoop(options, sink));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(ShipFlow, AnswerSequencesThroughTheSeam) {
  using K = Step::Kind;
  // clang-format off
  const std::vector<Row> rows = {
      {"accepted", 4, 0, 1 << 20, false, {}, {0}, 1, {}},
      {"a content error at row 3: that line set aside, the rest sent again",
       6, 0, 1 << 20, false, {{K::kRowError, 3}}, {0}, 2, {3},
       "the store names row 3, line 4; sending the other 5 lines again"},
      {"a content error without a row: halves down to the bad line",
       4, 3, 1 << 20, false, {}, {0}, 5, {3}, "sending them in two halves"},
      {"503 with Retry-After: the same part again after the store's wait",
       4, 0, 1 << 20, true, {{K::kBusy}}, {0}, 2, {}, "in 2.0 s (the store's Retry-After)"},
      {"a timeout after the store committed: sent again, the same block, stored once",
       4, 0, 1 << 20, false, {{K::kCommitNoReply}}, {1, 0}, 2, {}, "no reply: Operation timed out"},
      {"a kill between parts: the next run sends only the parts not delivered",
       6, 0, 16, false, {{K::kTake}, {K::kKill}}, {-SIGKILL, 0}, 4, {}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root, store;
    ASSERT_EQ(::mkdir((root / "var").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((root / "var/qevdrk_metric").c_str(), 0750), 0);
    std::string file = "#METRIC_HEADER:2026-12-22 13:31:10.000 +0000\n";
    for (int n = 1; n <= row.lines; ++n) file += Line(n, row.bad) + "\n";
    test::WriteFile(root / "var/qevdrk_metric/metric_1797946330", file);

    std::vector<int> exits;
    for (size_t run = 0; run < row.exits.size(); ++run) {
      exits.push_back(RunShipper(store, row, root.path()));
    }
    const std::string log = test::ReadFile(store / "ship.log");
    EXPECT_EQ(exits, row.exits) << log;
    EXPECT_FALSE(test::FileExists(root / "var/qevdrk_metric/metric_1797946330")) << log;
    EXPECT_EQ(test::Lines(test::ReadFile(store / "posts")).size(), row.posts) << log;
    EXPECT_NE(log.find(row.log), std::string::npos) << log;

    // Every line the store takes is there once; the others are set aside, as they were.
    std::vector<std::string> want_stored, want_rejected;
    for (int n = 1; n <= row.lines; ++n) {
      const bool rejected =
          std::find(row.rejected.begin(), row.rejected.end(), n) != row.rejected.end();
      (rejected ? want_rejected : want_stored).push_back(Line(n, row.bad));
    }
    std::vector<std::string> stored = test::Lines(test::ReadFile(store / "stored"));
    std::sort(stored.begin(), stored.end());
    std::sort(want_stored.begin(), want_stored.end());
    EXPECT_EQ(stored, want_stored) << log;
    const std::string rejected_file = root / "var/qevdrk_rejected/metric_1797946330";
    std::vector<std::string> rejected;
    if (test::FileExists(rejected_file)) {
      rejected = test::Lines(test::ReadFile(rejected_file));
      ASSERT_FALSE(rejected.empty());
      rejected.erase(rejected.begin());  // the header line
    }
    EXPECT_EQ(rejected, want_rejected) << log;
  }
}

}  // namespace
