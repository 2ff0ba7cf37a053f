// Rotation of the spool file, driven through the built plug-in with the clock of each
// request process set by libfaketime.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "metric/spool.h"
#include "tests/support/process.h"

namespace {

using test::kSuccessReply;
using test::ReadFile;
using test::Request;
using test::TempPanel;

constexpr long kT = 1797946270;  // 2026-12-22 13:31:10 UTC
// What the spool holds for the body SaveAt sends: "ip" is added on the way and stands before "n".
// The newline that ends a spool line is left to the tests.
const std::string kMetric = R"({"ip":"192.0.2.7","n":1})";

// Saves {"n":1} at `now` (seconds since the epoch) in time zone `zone`.
void SaveAt(const TempPanel& panel, long now, const char* zone = "UTC") {
  Request request;
  request.body = R"({"n":1})";
  request.fake_time = now;
  request.env["TZ"] = zone;
  const test::Reply reply = RunPlugin(panel.path(), request);
  // A failed ASSERT_EQ leaves SaveAt but not the test that called it, so the checks after the call
  // still run and may report follow-on failures.
  ASSERT_EQ(reply.out, kSuccessReply) << reply.err;
}

// The rotated files of the panel, by name: everything in the spool directory but the spool
// file and the spool lock's file.
std::vector<std::string> Rotated(const TempPanel& panel) {
  std::vector<std::string> names;
  for (const std::string& name : test::ListDir(panel.spool_dir())) {
    if (name != metric_spool::kFile && name != metric_spool::kLockFile) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Header(const char* date) {
  return metric_spool::kHeaderPrefix + std::string(date) + "\n";
}

void PlaceSpool(const TempPanel& panel, const std::string& content) {
  mkdir((panel / "var").c_str(), 0755);
  mkdir(panel.spool_dir().c_str(), 0755);
  test::WriteFile(panel.spool_file(), content);
}

// The size is tested before the new line goes in: a file of exactly 131072 bytes is kept and grows
// past the limit with this save, while one of 131073 bytes is moved aside first and the metric
// opens a new file. The header is 1 s old at kT + 1, so its date cannot cause the move.
TEST(Rotation, BySizeAboveTheLimitOnly) {
  const std::string header = Header("2026-12-22 13:31:10.000 +0000");
  for (size_t size : {131072u, 131073u}) {
    SCOPED_TRACE(size);
    TempPanel panel;
    std::string content = header;
    // The filler takes what the header and the closing newline leave of `size`. Without that
    // newline the file would end in a torn line, which a save cuts off.
    content += std::string(size - header.size() - 1, 'x') + "\n";
    ASSERT_EQ(content.size(), size);
    PlaceSpool(panel, content);
    SaveAt(panel, kT + 1);
    if (size == 131072u) {
      EXPECT_EQ(Rotated(panel), std::vector<std::string>{});
      EXPECT_EQ(ReadFile(panel.spool_file()), content + kMetric + "\n");
      EXPECT_EQ(panel.log().find("Rotate by size"), std::string::npos);
    } else {
      ASSERT_EQ(Rotated(panel), std::vector<std::string>{"metric_" + std::to_string(kT + 1)});
      EXPECT_EQ(ReadFile(panel.spool_dir() + "/metric_" + std::to_string(kT + 1)), content);
      EXPECT_EQ(ReadFile(panel.spool_file()),
                Header("2026-12-22 13:31:11.000 +0000") + kMetric + "\n");
      const std::string log = panel.log();
      EXPECT_NE(log.find("Rotate by size. Limit 131072, size 131073"), std::string::npos) << log;
      EXPECT_EQ(log.find("Current '"), std::string::npos) << "the date test ran after a size match";
    }
  }
}

// A file is kept while its header is at most 60 s ahead and less than 60 s old; an unreadable date
// makes it due at once. Ages are counted between moments, to the millisecond: "19:01:10.000 +0530"
// is 13:31:10 UTC and so 59 s old at kT + 59, and "13:31:10.001 +0000" is 59.999 s old at kT + 60.
TEST(Rotation, ByDateAtSixtySeconds) {
  const struct {
    const char* name;
    std::string first_line;
    long now;
    bool rotated;
    // Rows that leave it out expect no such line even when they rotate, as those with an
    // unreadable or empty date do.
    bool ahead = false;  // due because the header is dated ahead: a level-4 line says so
  } cases[] = {
      {"59 s old", "2026-12-22 13:31:10.000 +0000", kT + 59, false},
      {"60 s old", "2026-12-22 13:31:10.000 +0000", kT + 60, true},
      {"90 s old", "2026-12-22 13:31:10.000 +0000", kT + 90, true},
      {"59.999 s old", "2026-12-22 13:31:10.001 +0000", kT + 60, false},
      {"written in another zone, 59 s", "2026-12-22 19:01:10.000 +0530", kT + 59, false},
      {"written in another zone, 60 s", "2026-12-22 08:31:10.000 -0500", kT + 60, true},
      {"in the future", "2026-12-22 13:33:10.000 +0000", kT + 60, false},
      {"60 s ahead", "2026-12-22 13:32:10.000 +0000", kT, false},
      {"60.001 s ahead", "2026-12-22 13:32:10.001 +0000", kT, true, true},
      {"an hour ahead, written in another zone", "2026-12-22 20:01:10.000 +0530", kT, true, true},
      {"white space around the date", " \t2026-12-22 13:31:10.000 +0000  \r", kT + 60, true},
      {"white space, 59 s", " 2026-12-22 13:31:10.000 +0000 ", kT + 59, false},
      {"unreadable date", "yesterday", kT, true},
      {"empty date", "", kT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    const std::string content = Header(c.first_line.c_str()) + "{\"old\":1}\n";
    PlaceSpool(panel, content);
    SaveAt(panel, c.now);
    const std::string log = panel.log();
    // The date test logs this text whether or not the file is due, so a kept file is shown to have
    // been tested and not just passed over.
    EXPECT_NE(log.find("Current '"), std::string::npos) << log;
    if (c.rotated) {
      const std::string name = "metric_" + std::to_string(c.now);
      ASSERT_EQ(Rotated(panel), std::vector<std::string>{name});
      EXPECT_EQ(ReadFile(panel.spool_dir() + "/" + name), content);
      EXPECT_EQ(test::Lines(ReadFile(panel.spool_file())).size(), 2u);
      EXPECT_NE(log.find("Rotate by date. Current '"), std::string::npos) << log;
      EXPECT_EQ(log.find(" 4 Spool file 'var/qevdrk_metric/metric.tmp' has a header dated '") !=
                    std::string::npos,
                c.ahead)
          << log;
    } else {
      EXPECT_EQ(Rotated(panel), std::vector<std::string>{});
      EXPECT_EQ(ReadFile(panel.spool_file()), content + kMetric + "\n");
      EXPECT_EQ(log.find("Rotate by date"), std::string::npos) << log;
    }
  }
}

// An hour is far past the 60 s limit, yet both files stay and take the new line. A date in the
// first line is not enough, as the second text shows: that line has to begin as a header does.
TEST(Rotation, NeverByDateWithoutAHeaderLine) {
  for (const std::string& content :
       {std::string("{\"old\":1}\n"),
        std::string("#METRIC_HEADER 2026-12-22 13:31:10.000 +0000\n{\"old\":1}\n")}) {
    SCOPED_TRACE(content);
    TempPanel panel;
    PlaceSpool(panel, content);
    SaveAt(panel, kT + 3600);
    EXPECT_EQ(Rotated(panel), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(panel.spool_file()), content + kMetric + "\n");
    EXPECT_EQ(panel.log().find("Current '"), std::string::npos);
  }
}

// The two local clocks are ten and a half hours apart: kT is 08:31:10 in New York, and kT + 59 is
// 19:02:09 in Kolkata. Comparing local times without their offsets would rotate the file at 59 s
// too.
TEST(Rotation, HeaderWrittenInOneZoneIsTestedInAnother) {
  for (long age : {59L, 60L}) {
    SCOPED_TRACE(age);
    TempPanel panel;
    SaveAt(panel, kT, "America/New_York");
    EXPECT_NE(ReadFile(panel.spool_file()).find("-0500\n"), std::string::npos);
    SaveAt(panel, kT + age, "Asia/Kolkata");
    EXPECT_EQ(Rotated(panel).size(), age == 60 ? 1u : 0u);
  }
}

TEST(Rotation, ATakenNameIsNeverReplaced) {
  TempPanel panel;
  const std::string content = Header("2026-12-22 13:31:10.000 +0000") + "{\"old\":1}\n";
  PlaceSpool(panel, content);
  const std::string taken = panel.spool_dir() + "/metric_" + std::to_string(kT + 60);
  test::WriteFile(taken, "left here\n");
  // SaveAt also asserts the success reply, so a rotation that fails must not cost the metric: it
  // is appended to the old file, which stays due and is tried again at the next save.
  SaveAt(panel, kT + 60);
  EXPECT_EQ(ReadFile(taken), "left here\n");
  EXPECT_EQ(ReadFile(panel.spool_file()), content + kMetric + "\n");
  EXPECT_NE(panel.log().find("not moved to 'var/qevdrk_metric/metric_" + std::to_string(kT + 60) +
                             "': File exists"),
            std::string::npos);
  // The next second the name is free and the file goes, whole.
  SaveAt(panel, kT + 61);
  EXPECT_EQ(ReadFile(panel.spool_dir() + "/metric_" + std::to_string(kT + 61)),
            content + kMetric + "\n");
}

// The age counts from the header of the current file, not from the first save: at kT + 100 the
// first header would be 100 s old and due, but the new one is 20 s old, so the third metric joins
// the second.
TEST(Rotation, NamedAfterTheMomentOfRotation) {
  TempPanel panel;
  SaveAt(panel, kT);        // 13:31:10: a new spool file
  SaveAt(panel, kT + 80);   // 13:32:30: rotated, named after 13:32:30
  SaveAt(panel, kT + 100);  // 20 s later: kept
  EXPECT_EQ(Rotated(panel), std::vector<std::string>{"metric_" + std::to_string(kT + 80)});
  EXPECT_EQ(test::Lines(ReadFile(panel.spool_dir() + "/metric_" + std::to_string(kT + 80))).size(),
            2u);
  EXPECT_EQ(test::Lines(ReadFile(panel.spool_file())).size(), 3u);
}

}  // namespace
