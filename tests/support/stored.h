// Test support for what the plug-in stored: the spool's metric lines, the metrics the tests
// post, and a shipper's take of the rotated files. Only for tests that link the spool's code.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace test {

// The metric lines of the panel's spool file, without its header line (checked); none when
// there is no spool file.
std::vector<std::string> StoredMetrics(const TempPanel& panel);

// The stored line of the metric {"n":N} that a request from the default address posted.
std::string MetricLine(int n);
// A request posting {"n":N}, its clock at `at` (seconds since the epoch; 0 for the real one).
Request MetricRequest(int n, long at = 0);

// Takes every rotated file in the spool directory `dir` as a shipper would: reads it whole,
// then removes it. Answers their contents, oldest first.
std::vector<std::string> TakeRotatedFiles(const std::string& dir);

// A process that takes the spool lock of `panel` and then stops (as under a debugger, or on a
// stalled disk) until it is killed.
class StoppedLockHolder {
 public:
  explicit StoppedLockHolder(const TempPanel& panel);
  ~StoppedLockHolder();
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

  // What became of the holder: "stopped" while it holds the lock, else how it ended or that
  // it was continued (by whom the test cannot tell: another test's stray signal).
  std::string Fate() const;

 private:
  pid_t pid_ = -1;
};

}  // namespace test
