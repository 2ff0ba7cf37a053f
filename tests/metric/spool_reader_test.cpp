// The spool reader on real files: rotated names, the order in which shippers take the rotated
// files, a file's metric lines, reading without following links or waiting on a FIFO, and the
// seal that hands the spool file over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "drk/date.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "tests/support/process.h"

namespace {

using metric_spool::kHeaderPrefix;

// Both functions must give the same verdict on each name. A rotated name is `metric_` in lower
// case, then at least one digit and nothing else, so a sign, a space, a dot or a trailing newline
// rules it out. Leading zeros are allowed, and a number too large for the type is accepted and
// held at ULLONG_MAX instead of wrapping.
TEST(SpoolReader, RotatedNames) {
  const struct {
    const char* name;
    bool rotated;
    unsigned long long seconds;
  } cases[] = {
      {"metric_1797946270", true, 1797946270},
      {"metric_0", true, 0},
      {"metric_0200", true, 200},
      {"metric_99999999999999999999999", true, ULLONG_MAX},
      {"metric_", false, 0},
      {"metric_1a", false, 0},
      {"metric_-1", false, 0},
      {"metric_+1", false, 0},
      {"metric_ 1", false, 0},
      {"metric_1.1", false, 0},
      {"metric_1\n", false, 0},
      {"metric.tmp", false, 0},
      {"metric.new", false, 0},
      {"Metric_1", false, 0},
      {"xmetric_1", false, 0},
      {"metric1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 7, so an accepted name whose number is never written fails, even where 0 is
    // expected.
    unsigned long long seconds = 7;
    EXPECT_EQ(metric_spool::ParseRotatedName(c.name, &seconds), c.rotated);
    EXPECT_EQ(metric_spool::IsRotatedName(c.name), c.rotated);
    if (c.rotated) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(SpoolReader, HeaderAndMetricLines) {
  // The stored format, which files of every earlier version are read back in; every other
  // test takes the prefix from here.
  ASSERT_STREQ(kHeaderPrefix, "#METRIC_HEADER:");
  const std::string h = kHeaderPrefix + std::string("2026-12-22 13:31:10.000 +0000\n");
  const struct {
    const char* name;
    std::string text;
    // `present` needs the whole prefix with its colon at the very start of the text; `complete`
    // also needs the newline that ends the line. A header cut short at `2026-12` is thus present
    // but not complete, and what there is of its date is still given.
    bool present, complete;
    std::string date, lines;
    size_t count;
  } cases[] = {
      {"header and lines", h + "{\"a\":1}\n{\"a\":2}\n", true, true,
       "2026-12-22 13:31:10.000 +0000", "{\"a\":1}\n{\"a\":2}\n", 2},
      {"a last line without its newline counts", h + "{\"a\":1}\n{\"a\"", true, true,
       "2026-12-22 13:31:10.000 +0000", "{\"a\":1}\n{\"a\"", 2},
      {"header only", h, true, true, "2026-12-22 13:31:10.000 +0000", "", 0},
      {"a header cut short holds no line", kHeaderPrefix + std::string("2026-12"), true, false,
       "2026-12", "", 0},
      {"the date is trimmed", kHeaderPrefix + std::string("  soon \t\n{}\n"), true, true, "soon",
       "{}\n", 1},
      {"no header line: every line is a metric line", "{\"a\":1}\n" + h, false, false, "",
       "{\"a\":1}\n" + h, 2},
      {"the prefix without its colon is no header", "#METRIC_HEADER 2026\n{}\n", false, false, "",
       "#METRIC_HEADER 2026\n{}\n", 2},
      {"empty", "", false, false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const metric_spool::HeaderLine header = metric_spool::SplitHeader(c.text);
    EXPECT_EQ(header.present, c.present);
    EXPECT_EQ(header.complete, c.complete);
    EXPECT_EQ(header.date, c.date);
    // No row has 99 lines, so the count must be written even when it is 0.
    size_t count = 99;
    EXPECT_EQ(metric_spool::MetricLines(c.text, &count), c.lines);
    EXPECT_EQ(count, c.count);
    // The writer's own reading of the header agrees: only a whole header line is one.
    drk_date::DateTime date;
    // The answer concerns the line, not the date: the row dated `soon` expects true here, though
    // that is no date.
    EXPECT_EQ(metric_spool::ParseHeader(c.text, &date), c.complete);
  }
}

class SpoolDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((panel_ / "var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(panel_.spool_dir().c_str(), 0755), 0);
  }
  std::string At(const std::string& name) const { return panel_.spool_dir() + "/" + name; }
  void Place(const std::string& name, const std::string& text) const {
    test::WriteFile(At(name), text);
  }

  // Declared before `cwd_`, which is built from its path; members are destroyed in reverse, so
  // `cwd_` goes first. The working directory matters because ListRotated is given no path and
  // looks for the spool from there.
  test::TempPanel panel_;
  test::WorkIn cwd_{panel_.path()};
};

// Shippers take the rotated files by the moment in their names, not by the names: metric_99
// before metric_100, and a number written with a leading zero where its value belongs.
TEST_F(SpoolDirTest, ListingIsOldestFirst) {
  // The files are made in neither time nor name order. `metric_07` and `metric_7` stand for the
  // same second, and the expected list breaks that tie by name.
  for (const char* name : {"metric_100", "metric_0200", "metric_99", "metric_9", "metric_7",
                           "metric_07", "metric.tmp", "metric.new", "notes", "metric_x"}) {
    Place(name, "");
  }
  // A directory and a symbolic link with rotated names are listed too, but not as regular. The
  // link points to a regular file, so `regular` must describe the link itself, not its target.
  ASSERT_EQ(mkdir(At("metric_5").c_str(), 0755), 0);
  ASSERT_EQ(symlink("metric_9", At("metric_6").c_str()), 0);

  const int fd = open(panel_.spool_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  metric_spool::Listing listing;
  ASSERT_TRUE(metric_spool::List(fd, &listing));
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0) << "the caller's descriptor stays open";
  close(fd);

  std::vector<std::string> names, regular;
  for (const metric_spool::RotatedFile& file : listing.rotated) {
    names.push_back(file.name);
    if (file.regular) regular.push_back(file.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"metric_5", "metric_6", "metric_07", "metric_7", "metric_9",
                                      "metric_99", "metric_100", "metric_0200"}));
  EXPECT_EQ(listing.rotated.front().seconds, 5u);
  EXPECT_EQ(listing.rotated.back().seconds, 200u);
  // The spool file and the new file have flags of their own and stay out of `others`, which is
  // expected in name order: `notes` was made before `metric_x`.
  EXPECT_TRUE(listing.spool_file);
  EXPECT_TRUE(listing.new_file);
  EXPECT_EQ(listing.others, (std::vector<std::string>{"metric_x", "notes"}));

  // What a shipper takes: the regular files, in the same order.
  names.clear();
  for (const metric_spool::RotatedFile& file : metric_spool::ListRotated()) {
    names.push_back(file.name);
  }
  EXPECT_EQ(names, regular);
  EXPECT_EQ(names, (std::vector<std::string>{"metric_07", "metric_7", "metric_9", "metric_99",
                                             "metric_100", "metric_0200"}));
}

TEST_F(SpoolDirTest, ListRotatedWithoutASpoolDirectoryIsEmpty) {
  ASSERT_EQ(rmdir(panel_.spool_dir().c_str()), 0);
  EXPECT_TRUE(metric_spool::ListRotated().empty());
  EXPECT_FALSE(test::FileExists(panel_.spool_dir()));
}

TEST_F(SpoolDirTest, ReadFileAtReadsOnlyRegularFiles) {
  Place("metric_1", "whole\n");
  ASSERT_EQ(symlink("metric_1", At("metric_2").c_str()), 0);
  ASSERT_EQ(mkfifo(At("metric_3").c_str(), 0600), 0);  // nobody writes: a read would wait
  ASSERT_EQ(mkdir(At("metric_4").c_str(), 0755), 0);
  // `step` tells how far the call got. The link and the absent file fail in the open itself; the
  // FIFO and the directory are opened and then turned away with EINVAL, so the open must not block
  // on a FIFO that has no writer.
  const struct {
    const char* name;
    bool read;
    int error;
    const char* step;
  } cases[] = {
      {"metric_1", true, 0, ""},           {"metric_2", false, ELOOP, "open"},
      {"metric_3", false, EINVAL, "read"}, {"metric_4", false, EINVAL, "read"},
      {"metric_9", false, ENOENT, "open"},
  };
  const int fd = open(panel_.spool_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful read must replace what the string holds, not add to it.
    std::string text = "left over";
    const char* step = "";
    // Two rows expect EINVAL, so a value left by an earlier call could otherwise pass for a fresh
    // one.
    errno = 0;
    EXPECT_EQ(metric_spool::ReadFileAt(fd, c.name, &text, nullptr, &step), c.read);
    if (c.read) {
      EXPECT_EQ(text, "whole\n");
    } else {
      EXPECT_EQ(errno, c.error);
      EXPECT_STREQ(step, c.step);
    }
    // Relative to the working directory, the same.
    EXPECT_EQ(metric_spool::ReadFileAt(AT_FDCWD, metric_spool::PathOf(c.name), &text), c.read);
  }
  close(fd);
}

// The seal as ship --drain (forced) and seal (not forced) run it. Header dates are of now, so
// that only a forced seal moves such a file.
TEST(SpoolReader, SealHandsTheSpoolFileOver) {
  const std::string fresh =
      kHeaderPrefix + drk_date::DateTime().AsDateTime() + "\n{\"a\":1,\"ip\":\"192.0.2.7\"}\n";
  const std::string unreadable = kHeaderPrefix + std::string("soon\n{\"a\":2}\n");
  // Headers dated `seconds` from now (negative: in the past), with or without a metric line.
  auto dated = [](long seconds, bool metric) {
    drk_date::DateTime date;
    date.AddSeconds(seconds);
    return kHeaderPrefix + date.AsDateTime() + "\n" + (metric ? "{\"a\":3}\n" : "");
  };
  // The ages lie around the 10000 ms limit that some rows pass. They are fixed here and grow while
  // the rows run: the 8 s file has about 2 s to reach its row before it would be due. These
  // strings must also outlive `cases`, whose rows point into them.
  const std::string ten_old = dated(-10, true), ten_old_empty = dated(-10, false);
  const std::string eight_old = dated(-8, true), hour_ahead = dated(3600, true);
  const struct {
    const char* name;
    bool spool_dir;
    const char* content;  // the spool file's, or none
    bool force;
    metric_spool::SealReport::Result result;
    // Above 0 it also makes the test write the spool file itself, as `fresh` plus the 5 bytes of
    // `{"b":`, which is why that row's content is null. The cut must leave exactly `fresh`.
    uint64_t cut;
    std::string moved;  // what the rotated file holds; empty: nothing moved
    int64_t max_age_ms = -1;
  } cases[] = {
      {"no spool directory", false, nullptr, true, metric_spool::SealReport::kNoSpoolFile, 0, ""},
      {"no spool file", true, nullptr, true, metric_spool::SealReport::kNoSpoolFile, 0, ""},
      {"an empty spool file is removed", true, "", true, metric_spool::SealReport::kNoSpoolFile, 0,
       ""},
      {"fresh, not forced", true, fresh.c_str(), false, metric_spool::SealReport::kNotDue, 0, ""},
      {"fresh, forced", true, fresh.c_str(), true, metric_spool::SealReport::kMoved, 0, fresh},
      {"an unreadable date is due", true, unreadable.c_str(), false,
       metric_spool::SealReport::kMoved, 0, unreadable},
      {"an unfinished last line is cut off first", true, nullptr, true,
       metric_spool::SealReport::kMoved, 5, fresh},
      {"older than the max age", true, ten_old.c_str(), false, metric_spool::SealReport::kMoved, 0,
       ten_old, 10000},
      {"younger than the max age", true, eight_old.c_str(), false,
       metric_spool::SealReport::kNotDue, 0, "", 10000},
      {"older than the max age, but only its header", true, ten_old_empty.c_str(), false,
       metric_spool::SealReport::kNotDue, 0, "", 10000},
      {"a header an hour ahead is due", true, hour_ahead.c_str(), false,
       metric_spool::SealReport::kMoved, 0, hour_ahead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own panel and working directory, so no row sees a file that an earlier one
    // left or moved.
    test::TempPanel panel;
    test::WorkIn cwd(panel.path());
    if (c.spool_dir) {
      ASSERT_EQ(mkdir((panel / "var").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(panel.spool_dir().c_str(), 0755), 0);
      if (c.content) test::WriteFile(panel.spool_file(), c.content);
      if (c.cut > 0) test::WriteFile(panel.spool_file(), fresh + "{\"b\":");
    }
    const metric_spool::SealReport report = metric_spool::Seal(c.force, c.max_age_ms);
    EXPECT_EQ(report.result, c.result);
    // This holds for these rows because the one that moves with a limit set is not forced and
    // moves for its age.
    EXPECT_EQ(report.by_max_age, c.max_age_ms >= 0 && !c.moved.empty());
    EXPECT_EQ(report.cut_bytes, c.cut);
    EXPECT_EQ(test::FileExists(panel.spool_dir()), c.spool_dir) << "a seal made a directory";
    if (c.moved.empty()) {
      EXPECT_EQ(report.rotation.moved_to, "");
      // With nothing moved, a spool file with content must be untouched and an empty one must be
      // gone. Null content leaves nothing to compare.
      if (c.content && *c.content) {
        EXPECT_EQ(test::ReadFile(panel.spool_file()), c.content) << "a file that stays changed";
      } else if (c.content) {
        EXPECT_FALSE(test::FileExists(panel.spool_file()));
      }
      continue;
    }
    // `moved_to` is a path relative to the panel, while ParseRotatedName takes a bare name, so
    // everything up to the last slash is dropped.
    const std::string name =
        report.rotation.moved_to.substr(report.rotation.moved_to.rfind('/') + 1);
    unsigned long long seconds = 0;
    EXPECT_TRUE(metric_spool::ParseRotatedName(name, &seconds)) << name;
    // The number in the name is the time of the seal, not the header's: `ten_old` would be off by
    // 10 s and `hour_ahead` by 3600 s, both beyond the 5 s allowed.
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(time(nullptr)), 5);
    EXPECT_EQ(test::ReadFile(panel / report.rotation.moved_to), c.moved);
    EXPECT_FALSE(test::FileExists(panel.spool_file()));
  }
}

}  // namespace
