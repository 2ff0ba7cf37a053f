// The operator tool qevdrk-spool, built and run in a fresh process on real spool files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>

#include "metric/counters.h"
#include "metric/spool.h"
#include "tests/support/process.h"

namespace {

using test::ReadFile;
using test::RunSpoolTool;
using test::TempPanel;

// The clock is the very second that kHeader carries, so a spool file with that header is 0 s old
// at kT, and the tests write ages as offsets: at kT + 60 it is 60 s old, at kT - 61 its header
// lies 61 s ahead. Change this only together with kHeader.
constexpr long kT = 1797946270;  // 2026-12-22 13:31:10 UTC
using metric_spool::kDir;
using metric_spool::kHeaderPrefix;
// One operand has to be a std::string for the + to join text. The line is 45 bytes with its
// newline, and the byte counts in the expected reports build on that: header, kLine and a newline
// make 45 + 24 + 1 = 70 bytes.
const std::string kHeader = kHeaderPrefix + std::string("2026-12-22 13:31:10.000 +0000\n");
// Exactly 24 bytes without a newline. The reports below quote that length ("an unfinished last
// line of 24 bytes") and sums made from it, so another text here means new numbers there.
const std::string kLine = R"({"a":1,"ip":"192.0.2.7"})";

using Files = std::map<std::string, std::string>;  // spool directory entries by name

// Makes the spool directory even for an empty map, which tells "no files" apart from "no spool
// directory" in the tool's report. The parent var has to come first, as a fresh TempPanel has
// none. The results of mkdir are not looked at.
void PlaceFiles(const TempPanel& panel, const Files& files) {
  mkdir((panel / "var").c_str(), 0755);
  mkdir(panel.spool_dir().c_str(), 0755);
  for (const auto& [name, content] : files)
    test::WriteFile(panel.spool_dir() + "/" + name, content);
}

// The spool directory's entries with their contents; a missing directory gives none. The
// spool lock's file, which a tool that locks makes when it is missing, is left out once it
// is seen to be what it must be: mode 0600, empty or holding the request counters.
Files SpoolFiles(const TempPanel& panel) {
  Files files;
  for (const std::string& name : test::ListDir(panel.spool_dir())) {
    const std::string path = panel.spool_dir() + "/" + name;
    if (name == metric_spool::kLockFile) {
      struct stat st;
      // lstat does not follow links, so a symbolic link in the lock file's place fails the S_ISREG
      // test below. The checks are EXPECT and not ASSERT because gtest's ASSERT macros return
      // without a value, which this function's return type rules out.
      EXPECT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(
          S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
          (st.st_size == 0 || static_cast<size_t>(st.st_size) == metric_counters::kFileSize))
          << path << ": mode " << std::oct << (st.st_mode & 07777) << ", size " << std::dec
          << st.st_size;
      // Left out so that callers can compare the whole map with the files they placed, whether or
      // not the tool made the lock file. A test that places a lock file of another size, as the
      // counters test does, cannot use this function.
      continue;
    }
    files[name] = ReadFile(path);
  }
  return files;
}

// Pins which stream the usage goes to: asked for, it is output with status 0; after a wrong
// command line it goes to stderr with status 2, apart from the status 1 that check gives for
// problems found.
TEST(SpoolTool, UsageAndHelp) {
  TempPanel panel;
  const struct {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  } cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{}, 2, false},
      {{"ship"}, 2, false},
      {{"check", "a", "b"}, 2, false},
      {{"check", "--stuck-after"}, 2, false},
      {{"check", "--stuck-after", "soon"}, 2, false},
      {{"check", "--stuck-after", "-1"}, 2, false},
      {{"check", "--frobnicate"}, 2, false},
      {{"metrics", "--textfile"}, 2, false},
      {{"metrics", "--stuck-after", "soon"}, 2, false},
      {{"metrics", "--frobnicate"}, 2, false},
      {{"metrics", "a", "b"}, 2, false},
      {{"--check"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const test::Reply reply = RunSpoolTool(c.args, panel.path());
    EXPECT_EQ(reply.status, c.status);
    const std::string& usage = c.usage_on_stdout ? reply.out : reply.err;
    // rfind with position 0 can match only at the start, so this is a "starts with" test: 0 when
    // the usage opens the text, npos otherwise, for example when another message stands before it.
    EXPECT_EQ(usage.rfind("Usage: qevdrk-spool check [--stuck-after SECONDS] [--max-backlog-age "
                          "SECONDS] [ROOT]\n",
                          0),
              0u)
        << usage;
    EXPECT_NE(usage.find("seal"), std::string::npos);
  }
  // The command line is well formed here, and only the root is missing. It shares status 2 with
  // the usage errors, but the message has to say that the directory could not be entered.
  const test::Reply missing = RunSpoolTool({"check", panel / "missing"}, panel.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot enter"), std::string::npos) << missing.err;
}

// The problem line of a live spool file whose header date cannot be read.
std::string Due(const std::string& size) {
  // An unreadable date counts as age from the epoch, so the age shown is the whole clock value,
  // kT. The text therefore fits only runs of the tool at kT.
  return "due for rotation but not moved (" + size + ", header 1797946270 s old, 60 s or more): " +
         "the next save or seal moves it; if it stays, moves fail (see the plug-in's log)\n";
}

// The result is n + 1 bytes: 25 before the padding, n - 26 of padding and 2 to close.
// Padded(131100) is 131101 bytes; with its newline and the 45-byte header the file has the 131147
// bytes that the report names. n must be at least 26, since the unsigned subtraction would wrap
// below that.
std::string Padded(size_t n) {
  return R"({"ip":"192.0.2.7","pad":")" + std::string(n - 26, 'p') + "\"}";
}

TEST(SpoolTool, CheckReportsEachFileAndEveryFault) {
  // Paths in the report are relative to the panel root, although the tool is started in "/" and
  // given an absolute root.
  const std::string p = std::string(kDir) + "/";
  const struct {
    const char* name;
    // A map hands the files over in name order, where metric_100 comes before metric_99. The
    // report lists metric_99 first, so the tool has to order rotated files by their number and not
    // by their name.
    Files files;
    // 1 as soon as there is one problem, 0 otherwise. Not every remark is a problem: an unfinished
    // last line in metric.tmp is only noted, since the next save cuts it off, while the same in a
    // rotated file counts. So the case with both kinds of torn line expects 1 problem, not 2.
    int status;
    std::string out;
  } cases[] = {
      {"rotated files oldest first, the spool file last, other names ignored",
       {{"metric.tmp", kHeader + kLine + "\n"},
        {"metric_100", kHeader + kLine + "\n" + kLine + "\n"},
        {"metric_99", std::string(kHeader)},
        {"metric_x", "anything"},
        {"notes", ""}},
       0,
       p + "metric_99: header '2026-12-22 13:31:10.000 +0000', 0 metric lines\n" +  //
           p + "metric_100: header '2026-12-22 13:31:10.000 +0000', 2 metric lines\n" + p +
           "metric.tmp: header '2026-12-22 13:31:10.000 +0000', 1 metric lines\n" + p +
           "metric_x: ignored, not a spool file\n" + p + "notes: ignored, not a spool file\n" +
           "3 files, 3 metric lines, 0 problems\n" +
           "backlog: 2 rotated files, the oldest rotated " + std::to_string(kT - 99) + " s ago\n"},
      {"empty spool directory", {}, 0, "0 files, 0 metric lines, 0 problems\n"},
      {"no header line",
       {{"metric_5", kLine + "\n"}},
       1,
       p + "metric_5: header none, 1 metric lines\n" + p + "metric_5: no header line\n" +
           "1 files, 1 metric lines, 1 problems\n" +
           "backlog: 1 rotated files, the oldest rotated " + std::to_string(kT - 5) + " s ago\n"},
      {"empty file",
       {{"metric.tmp", ""}},
       1,
       p + "metric.tmp: header none, 0 metric lines\n" + p +
           "metric.tmp: empty file, no header line\n1 files, 0 metric lines, 1 problems\n"},
      {"header date unreadable",
       {{"metric.tmp", kHeaderPrefix + std::string("yesterday\n") + kLine + "\n"}},
       1,
       p + "metric.tmp: header 'yesterday', 1 metric lines\n" + p +
           "metric.tmp:1: header date unreadable\n" + p + "metric.tmp: " + Due("50 bytes") +
           "1 files, 1 metric lines, 2 problems\n"},
      {"torn last line, also one that parses",
       {{"metric.tmp", kHeader + kLine + "\n" + kLine}, {"metric_1", kHeader + kLine.substr(0, 9)}},
       1,
       p + "metric_1: header '2026-12-22 13:31:10.000 +0000', 0 metric lines\n" + p +
           "metric_1:2: torn last line\n" + p +
           "metric.tmp: header '2026-12-22 13:31:10.000 +0000', 1 metric lines\n" + p +
           "metric.tmp: an unfinished last line of 24 bytes, left by a process that died while "
           "appending; the next save cuts it off\n2 files, 1 metric lines, 1 problems\n" +
           "backlog: 1 rotated files, the oldest rotated " + std::to_string(kT - 1) + " s ago\n"},
      {"torn header",
       {{"metric.tmp", kHeaderPrefix + std::string("2026-12-22 13:31")}},
       1,
       p + "metric.tmp: header '2026-12-22 13:31', 0 metric lines\n" + p +
           "metric.tmp:1: header date unreadable\n" + p + "metric.tmp: " + Due("31 bytes") + p +
           "metric.tmp: an unfinished last line of 31 bytes, left by a process that died while "
           "appending; the next save cuts it off\n1 files, 0 metric lines, 2 problems\n"},
      {"a live spool file that is due but was not moved",
       {{"metric.tmp", kHeader + Padded(131100) + "\n"}},
       1,
       p + "metric.tmp: header '2026-12-22 13:31:10.000 +0000', 1 metric lines\n" + p +
           "metric.tmp: due for rotation but not moved (131147 bytes, more than 131072): the "
           "next save or seal moves it; if it stays, moves fail (see the plug-in's log)\n" +
           "1 files, 1 metric lines, 1 problems\n"},
      {"a spool file being made is no fault and no shipper's",
       {{"metric.new", kHeader}, {"metric.tmp", kHeader + kLine + "\n"}},
       0,
       p + "metric.tmp: header '2026-12-22 13:31:10.000 +0000', 1 metric lines\n" + p +
           "metric.new: a spool file being made, or left by a process that died making one; the "
           "next save that makes a spool file removes it\n" +
           "1 files, 1 metric lines, 0 problems\n"},
      {"lines that are no whole metric",
       {{"metric.tmp", kHeader + std::string("not json\n") + "[1,2]\n" + kLine + " x\n" + kLine +
                           "//c\n" + R"({"a":1})" + "\n" + R"({"ip":7})" + "\n" + "\n" + kLine +
                           "\r\n" + R"({"ip":"1",)" + "\n" + kLine + "\n"}},
       1,
       p + "metric.tmp: header '2026-12-22 13:31:10.000 +0000', 1 metric lines\n" +  //
           p + "metric.tmp:2: not a whole JSON text\n" +                             //
           p + "metric.tmp:3: not a JSON object\n" +                                 //
           p + "metric.tmp:4: not a whole JSON text\n" +                             //
           p + "metric.tmp:5: not a whole JSON text\n" +                             //
           p + "metric.tmp:6: no \"ip\" string\n" +                                  //
           p + "metric.tmp:7: no \"ip\" string\n" +                                  //
           p + "metric.tmp:8: empty line\n" +                                        //
           p + "metric.tmp:9: carriage return in the line\n" +                       //
           p + "metric.tmp:10: not a whole JSON text\n" +                            //
           "1 files, 1 metric lines, 9 problems\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    PlaceFiles(panel, c.files);
    // At a fixed clock, for the backlog's age.
    const test::Reply reply = RunSpoolTool({"check", panel.path()}, "/", kT);
    EXPECT_EQ(reply.status, c.status) << reply.err;
    EXPECT_EQ(reply.out, c.out);
    // check only reads: the names and contents of the spool files must be what was placed, also
    // for torn lines and for a live file that is due.
    EXPECT_EQ(SpoolFiles(panel), c.files) << "check changed the spool";
  }
}

// A live spool file dated ahead of the clock (a clock stepped back, a writer with a wrong
// clock) is due: the next save or seal moves it.
TEST(SpoolTool, CheckCountsAHeaderDatedAheadAsDue) {
  TempPanel panel;
  // 14:31:10 is one hour after kT, so the header lies 3600 s ahead, well past the 60 s allowed.
  // The file is small, 70 bytes, so its size cannot be what makes it due.
  PlaceFiles(panel, {{"metric.tmp", kHeaderPrefix + std::string("2026-12-22 14:31:10.000 +0000\n") +
                                        kLine + "\n"}});
  const test::Reply reply = RunSpoolTool({"check", panel.path()}, "/", kT);
  EXPECT_EQ(reply.status, 1) << reply.err;
  // The text is matched in two pieces around the number of seconds: of 3600 only the leading 3 is
  // compared here, and the wording after the number below.
  EXPECT_NE(reply.out.find("metric.tmp: due for rotation but not moved (70 bytes, header dated 3"),
            std::string::npos)
      << reply.out;
  EXPECT_NE(reply.out.find(" s ahead of the clock, more than 60 s): the next save or seal moves"),
            std::string::npos)
      << reply.out;
}

// The plug-in's request counters, in the spool lock's file: noted with their count of
// requests; a lock file that holds no counters is a problem (the plug-in then counts nothing).
TEST(SpoolTool, CheckNotesTheCounters) {
  // Zeroed first, so that the counts not set below add nothing to the sum: 5 + 2 gives the 7
  // requests the report must name.
  metric_counters::Layout layout = {};
  std::memcpy(layout.magic, metric_counters::kMagic, sizeof layout.magic);
  layout.requests[0] = 5;
  layout.requests[3] = 2;
  // Taken last, once the magic and the counts are in place; a count set after this would leave a
  // checksum that no longer fits, which is just what the torn case makes on purpose.
  layout.checksum = metric_counters::ChecksumOf(layout);
  // The raw bytes of the struct are the file format here, so the test and the tool have to agree
  // on its layout and byte order.
  const std::string counters(reinterpret_cast<const char*>(&layout), sizeof layout);
  // The first version's counters had no checksum; they are read as they are.
  metric_counters::Layout first = layout;
  // This magic is what tells the reader to expect no checksum. With the current magic, a layout
  // whose checksum does not fit is reported as unreadable.
  std::memcpy(first.magic, metric_counters::kFirstMagic, sizeof first.magic);
  first.checksum = 0;
  const std::string first_counters(reinterpret_cast<const char*>(&first), sizeof first);
  std::string torn = counters;
  torn[8] = 6;  // a count changed without its checksum
  const std::string path = std::string(kDir) + "/" + metric_spool::kLockFile;
  const struct {
    const char* name;
    std::string content;
    int status;
    std::string line;
  } cases[] = {
      {"the plug-in's counters", counters, 0,
       path + ": the plug-in's request counters, 7 requests\n"},
      {"none counted yet", "", 0, path + ": the plug-in's request counters, 0 requests\n"},
      {"another size", counters.substr(0, 100), 1,
       path + ": the plug-in's request counters cannot be read: "},
      {"no magic", "X" + counters.substr(1), 1,
       path + ": the plug-in's request counters cannot be read: "},
      {"a checksum that fails", torn, 1,
       path + ": the plug-in's request counters cannot be read: "},
      {"the first version's", first_counters, 0,
       path + ": the plug-in's request counters, 7 requests\n"},
      {"grown past them", counters + std::string(4096, 'x'), 0,
       path + ": the plug-in's request counters, 7 requests\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    PlaceFiles(panel, {{metric_spool::kLockFile, c.content}});
    // The mode is set outright, because the one a newly written file gets depends on the umask,
    // and the lock file's proper mode is 0600.
    ASSERT_EQ(chmod((panel.spool_dir() + "/" + metric_spool::kLockFile).c_str(), 0600), 0);
    const test::Reply reply = RunSpoolTool({"check", panel.path()}, "/");
    EXPECT_EQ(reply.status, c.status) << reply.out;
    // Matching both lines as one text pins that the note on the counters follows directly after
    // the line that names the lock. For the faulty contents the expected text stops before the
    // reason, which is left open.
    EXPECT_NE(reply.out.find(path + ": the spool lock\n" + c.line), std::string::npos) << reply.out;
    EXPECT_EQ(reply.out.find("ignored"), std::string::npos) << reply.out;
    // The status doubles as the number of problems. That holds because each faulty case here has
    // exactly one; a case with two would need a field of its own.
    EXPECT_NE(
        reply.out.find("0 files, 0 metric lines, " + std::to_string(c.status) + " problems\n"),
        std::string::npos)
        << reply.out;
  }
}

// The schema at the endpoint: noted with the columns the plug-in checks; one the plug-in cannot
// read, or that is no schema, is a problem (the plug-in then checks nothing).
TEST(SpoolTool, CheckJudgesTheSchemaAtTheEndpoint) {
  const std::string path = "etc/qevdrk_schema.json";
  const struct {
    const char* name;
    std::string content;  // "-": no file; "": a directory in its place
    int status;
    // In the schema case only the Float64 column counts as checked: the Tuple column is part of
    // the table but not judged, hence 1 of the 2.
    std::string line;
  } cases[] = {
      {"none", "-", 0, ""},
      {"a schema",
       R"j({"columns":[{"name":"value","type":"Float64"},{"name":"t","type":"Tuple(UInt8)"}]})j", 0,
       path + ": the table's columns, 1 of them checked by the plug-in\n"},
      {"no JSON", "{\"columns\":", 1, path + ": no schema (metric_schema: no JSON: "},
      {"no columns", "{}", 1, path + ": no schema (metric_schema: no \"columns\" array)"},
      {"a directory", "", 1, path + ": cannot be read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    // The empty spool directory is needed for the summary line matched below; without one, check
    // answers only that there is no spool directory.
    PlaceFiles(panel, {});
    if (c.content.empty()) {
      ASSERT_EQ(mkdir((panel / path).c_str(), 0755), 0);
    } else if (c.content != "-") {
      test::WriteFile(panel / path, c.content);
    }
    const test::Reply reply = RunSpoolTool({"check", panel.path()}, "/");
    EXPECT_EQ(reply.status, c.status) << reply.out;
    // An empty text is found in any output, so searching for it would prove nothing. With no
    // schema file, the test asks instead that the path is not mentioned.
    if (c.line.empty()) {
      EXPECT_EQ(reply.out.find(path), std::string::npos) << reply.out;
    } else {
      EXPECT_NE(reply.out.find(c.line), std::string::npos) << reply.out;
    }
    EXPECT_NE(
        reply.out.find("0 files, 0 metric lines, " + std::to_string(c.status) + " problems\n"),
        std::string::npos)
        << reply.out;
  }
}

// --max-backlog-age: rotated files waiting longer than it are a problem, for a health check
// without Prometheus.
TEST(SpoolTool, CheckJudgesTheBacklogsAge) {
  // The age is that of the older file, 300 s, and not of the one rotated 10 s ago. The limit is
  // exclusive: 300 passes and 299.5 fails, and the message then shows the limit as a rounded 300.
  const std::string backlog = "backlog: 2 rotated files, the oldest rotated 300 s ago";
  const struct {
    std::vector<std::string> options;
    int status;
    std::string tail;
  } cases[] = {
      {{}, 0, "0 problems\n" + backlog + "\n"},
      {{"--max-backlog-age", "300"}, 0, "0 problems\n" + backlog + "\n"},
      {{"--max-backlog-age", "299.5", "--stuck-after", "60"},
       1,
       "1 problems\n" + backlog +
           ", more than --max-backlog-age 300 s: the shippers fall behind or stopped\n"},
      {{"--stuck-after", "60", "--max-backlog-age", "10"},
       1,
       "1 problems\n" + backlog +
           ", more than --max-backlog-age 10 s: the shippers fall behind or stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "(none)" : c.options[1]);
    TempPanel panel;
    PlaceFiles(panel, {{"metric_" + std::to_string(kT - 300), kHeader + kLine + "\n"},
                       {"metric_" + std::to_string(kT - 10), kHeader + kLine + "\n"}});
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(panel.path());
    const test::Reply reply = RunSpoolTool(args, "/", kT);
    EXPECT_EQ(reply.status, c.status) << reply.err;
    // Guards the subtraction in the next check: with an output shorter than the tail the unsigned
    // difference would wrap, and substr would throw instead of failing the test with the output
    // shown.
    ASSERT_GE(reply.out.size(), c.tail.size()) << reply.out;
    EXPECT_EQ(reply.out.substr(reply.out.size() - c.tail.size()), c.tail);
  }
  // This panel has no spool, for which check would answer 0. A status of 2 can therefore only come
  // from the refused value; the empty string is refused as well and not read as 0.
  TempPanel panel;
  for (const char* bad : {"-1", "soon", ""}) {
    SCOPED_TRACE(bad);
    const test::Reply reply = RunSpoolTool({"check", "--max-backlog-age", bad, panel.path()}, "/");
    EXPECT_EQ(reply.status, 2);
  }
}

TEST(SpoolTool, CheckGivesTheTimeOfALiveSpoolFileWithoutHeader) {
  TempPanel panel;
  PlaceFiles(panel, {{"metric.tmp", kLine + "\n"}});
  const test::Reply reply = RunSpoolTool({"check"}, panel.path());
  EXPECT_EQ(reply.status, 1);
  // A pattern and not a fixed text, because the time is that of the file's last change, which is
  // when the test wrote it, in the zone of the machine. Without a header it is the only hint of
  // the file's age.
  EXPECT_TRUE(std::regex_search(
      reply.out,
      std::regex("metric.tmp: no header line, last modified "
                 "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\n")))
      << reply.out;
}

// A path that is no panel root (a typo in a cron line) fails loudly, and nothing is made.
TEST(SpoolTool, RefusesAPathThatIsNoPanelRoot) {
  // A plain TempDir and not a TempPanel: it has neither of the two places by which the tool knows
  // a panel root.
  test::TempDir dir;
  for (const char* command : {"check", "seal", "metrics"}) {
    SCOPED_TRACE(command);
    const test::Reply reply = RunSpoolTool({command, dir.path()}, "/");
    EXPECT_EQ(reply.status, 2);
    EXPECT_EQ(reply.out, "");
    EXPECT_EQ(reply.err, "qevdrk-spool: '" + dir.path() +
                             "' is no panel root: it has neither var/qevdrk_metric nor "
                             "etc/qevdrk_tokens\n");
    EXPECT_EQ(test::ListDir(dir.path()), std::vector<std::string>{});
  }
}

TEST(SpoolTool, CheckWithoutASpoolMakesNone) {
  TempPanel panel;
  // The panel is still accepted as a root, by its etc/qevdrk_tokens, so a panel that has stored
  // nothing yet is a sound state with status 0 and not an error.
  const test::Reply reply = RunSpoolTool({"check"}, panel.path());
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out, "var/qevdrk_metric: no spool directory, no metrics\n");
  EXPECT_FALSE(test::FileExists(panel / "var"));
}

TEST(SpoolTool, CheckFindsAPlaceThatIsNoFile) {
  TempPanel panel;
  PlaceFiles(panel, {});
  // A directory in the place of the live spool file. It still counts as a file in the summary,
  // with one problem and no lines, instead of being passed over like a foreign name.
  mkdir(panel.spool_file().c_str(), 0755);
  const test::Reply reply = RunSpoolTool({"check"}, panel.path());
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(
      reply.out,
      "var/qevdrk_metric/metric.tmp: not a regular file\n1 files, 0 metric lines, 1 problems\n");
}

// Everything that the plug-in stores reads back as sound, also the deepest and the largest.
TEST(SpoolTool, CheckFindsWhatThePlugInStoredSound) {
  TempPanel panel;
  // Eight bodies give seven lines, as the array is not stored. The others go to the edges: escapes
  // and a surrogate pair, the ends of the double and 64-bit integer ranges, nesting 998 deep,
  // bytes that are no UTF-8, and a string of 200000 bytes. That string takes the file past 131072
  // bytes, so the save after it moves the file away and starts the second one.
  std::vector<std::string> bodies = {
      R"({"a":1})",
      R"({"s":"\u0000\n\"\\ \ud83d\ude00 \u00e9"})",
      R"({"f":1.7976931348623157e308,"g":5e-324,"i":-9223372036854775808,"u":18446744073709551615})",
      std::string(998, '[') + std::string(998, ']'),  // an array: not stored
      R"({"d":)" + std::string(997, '[') + std::string(997, ']') + "}",
      "{\"raw\":\"\xff\xfe\"}",
      R"({"x":")" + std::string(200000, 'x') + R"("})",
      R"({"after":"rotation by size"})"};
  for (const std::string& body : bodies) {
    test::Request request;
    request.body = body;
    // One clock for every save keeps age out of it: the single rotation expected below can only
    // come from size. The last, small body is what triggers it; without it the oversized live file
    // would be reported as due.
    request.fake_time = kT;
    test::RunPlugin(panel.path(), request);
  }
  const test::Reply reply = RunSpoolTool({"check"}, panel.path(), kT);
  EXPECT_EQ(reply.status, 0) << reply.out;
  EXPECT_NE(reply.out.find("2 files, 7 metric lines, 0 problems\n"), std::string::npos)
      << reply.out;
}

TEST(SpoolTool, SealMovesOnlyADueSpoolFile) {
  const std::string old = kHeader + kLine + "\n";
  // One byte over the limit: 45 of header, 131073 - 46 = 131027 of filling and the newline make
  // 131073. The case at the limit drops the first byte for 131072; that also takes the '#' off the
  // header, and a file without a header line is not due by age, so only its size is judged.
  const std::string large = kHeader + std::string(131073 - (kHeader.size() + 1), 'x') + "\n";
  // A sealed file is named after the clock at the time of sealing, not after its header's date:
  // sealed at kT + 60, it becomes metric_ with that number.
  const std::string moved = "metric_" + std::to_string(kT + 60);
  const struct {
    const char* name;
    Files files;
    long now;
    int status;
    // The age limit is inclusive for the past and exclusive for the future: 60 s old is moved and
    // 59 s is not, while 60 s ahead stays and 61 s ahead is moved. When the target name is taken,
    // both files must stay as they were, since replacing the rotated one would lose its metrics.
    Files after;
    std::string out;
  } cases[] = {
      {"59 s old", {{"metric.tmp", old}}, kT + 59, 0, {{"metric.tmp", old}}, ": not due\n"},
      {"60 s old",
       {{"metric.tmp", old}, {"metric_1", old}},
       kT + 60,
       0,
       {{moved, old}, {"metric_1", old}},
       ": sealed as var/qevdrk_metric/" + moved + "\n"},
      {"larger than the limit, fresh",
       {{"metric.tmp", large}},
       kT,
       0,
       {{"metric_" + std::to_string(kT), large}},
       ": sealed as var/qevdrk_metric/metric_" + std::to_string(kT) + "\n"},
      {"at the size limit, fresh",
       {{"metric.tmp", large.substr(1)}},
       kT,
       0,
       {{"metric.tmp", large.substr(1)}},
       ": not due\n"},
      {"header date unreadable",
       {{"metric.tmp", kHeaderPrefix + std::string("soon\n")}},
       kT,
       0,
       {{"metric_" + std::to_string(kT), kHeaderPrefix + std::string("soon\n")}},
       ": sealed as var/qevdrk_metric/metric_" + std::to_string(kT) + "\n"},
      {"header dated 61 s ahead",
       {{"metric.tmp", old}},
       kT - 61,
       0,
       {{"metric_" + std::to_string(kT - 61), old}},
       ": sealed as var/qevdrk_metric/metric_" + std::to_string(kT - 61) + "\n"},
      {"header dated 60 s ahead",
       {{"metric.tmp", old}},
       kT - 60,
       0,
       {{"metric.tmp", old}},
       ": not due\n"},
      {"no header line, old",
       {{"metric.tmp", kLine + "\n"}},
       kT + 3600,
       0,
       {{"metric.tmp", kLine + "\n"}},
       ": not due\n"},
      {"due, the name taken",
       {{"metric.tmp", old}, {moved, "left\n"}},
       kT + 60,
       1,
       {{"metric.tmp", old}, {moved, "left\n"}},
       ": due, but not moved: File exists\n"},
      {"no spool file",
       {{"metric_1", old}},
       kT + 60,
       0,
       {{"metric_1", old}},
       ": no spool file, nothing to seal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    PlaceFiles(panel, c.files);
    const test::Reply reply = RunSpoolTool({"seal", panel.path()}, "/", c.now);
    EXPECT_EQ(reply.status, c.status) << reply.err;
    EXPECT_EQ(reply.out, "var/qevdrk_metric/metric.tmp" + c.out);
    EXPECT_EQ(SpoolFiles(panel), c.after);
  }
}

TEST(SpoolTool, SealWithoutASpoolMakesNone) {
  TempPanel panel;
  const test::Reply reply = RunSpoolTool({"seal"}, panel.path(), kT);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out, "var/qevdrk_metric/metric.tmp: no spool file, nothing to seal\n");
  // Only the etc that the panel came with: seal must not make var, the spool directory or a lock
  // file just to find that there is nothing to do.
  EXPECT_EQ(test::ListDir(panel.path()), std::vector<std::string>{"etc"});
}

// Root sealing a spool of an older version (no lock file yet) of the plug-in's user makes
// the lock file that user's: the plug-in must still open it, and saves go on storing.
TEST(SpoolTool, SealAsRootMakesTheLockFileTheSpoolOwners) {
  // Giving a directory to another user needs root, and the case itself is about root running the
  // tool, so for other users the test is skipped and not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempPanel panel;
  test::Request first;
  first.body = R"({"n":0})";
  first.fake_time = kT;
  ASSERT_EQ(test::RunPlugin(panel.path(), first).out, test::kSuccessReply);
  const std::string lock = panel.spool_dir() + "/" + metric_spool::kLockFile;
  ASSERT_EQ(unlink(lock.c_str()), 0);
  // Only the directory changes hands; metric.tmp still belongs to root. So the new lock file's
  // owner has to come from the directory, and not from the spool file or the user who runs the
  // tool.
  ASSERT_EQ(chown(panel.spool_dir().c_str(), 65534, 65534), 0);
  // The spool file is just 1 s old and is not moved, yet the lock file must appear: seal takes the
  // lock before it knows whether there is work.
  EXPECT_EQ(RunSpoolTool({"seal"}, panel.path(), kT + 1).status, 0);
  struct stat st;
  ASSERT_EQ(lstat(lock.c_str(), &st), 0) << "seal made no lock file";
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A sealed spool hands over whole files; the next save starts a new spool file with its
// header, and nothing is lost or doubled on the way.
TEST(SpoolTool, SealBetweenSavesLosesNothing) {
  TempPanel panel;
  // The times cross the 60 s limit twice. The saves at kT and kT + 1 share a file; the one at kT +
  // 61 finds it 61 s old and moves it before storing; kT + 62 joins the new file, and kT + 130
  // finds that one 69 s old. Each seal comes a second after a save and finds nothing due.
  for (long now : {kT, kT + 1, kT + 61, kT + 62, kT + 130}) {
    test::Request request;
    request.body = "{\"t\":" + std::to_string(now) + "}";
    request.fake_time = now;
    ASSERT_EQ(test::RunPlugin(panel.path(), request).out, test::kSuccessReply);
    const test::Reply seal = RunSpoolTool({"seal"}, panel.path(), now + 1);
    EXPECT_EQ(seal.status, 0) << seal.out;
  }
  // The last file dates from kT + 130 and is 70 s old here, so this seal does move it and no live
  // file remains.
  EXPECT_EQ(RunSpoolTool({"seal"}, panel.path(), kT + 200).status, 0);
  const Files files = SpoolFiles(panel);
  EXPECT_EQ(files.count("metric.tmp"), 0u) << "the last one was sealed";
  std::vector<std::string> stored;
  for (const auto& [name, content] : files) {
    const std::vector<std::string> lines = test::Lines(content);
    // The check that follows keeps lines[0] and begin() + 1 valid: a file without even a header
    // line ends the test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(kHeaderPrefix, 0), 0u) << name;
    stored.insert(stored.end(), lines.begin() + 1, lines.end());
  }
  // Sorted as text, which is also the order of time because the numbers have equally many digits;
  // the expected list is built in that order. Comparing whole vectors shows a lost line as well as
  // a doubled one.
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected;
  for (long now : {kT, kT + 1, kT + 61, kT + 62, kT + 130}) {
    expected.push_back("{\"ip\":\"192.0.2.7\",\"t\":" + std::to_string(now) + "}");
  }
  EXPECT_EQ(stored, expected);
  // Runs at the real clock, which does no harm: with no live file nothing can be due, and without
  // --max-backlog-age the age of rotated files is no problem.
  const test::Reply check = RunSpoolTool({"check"}, panel.path());
  EXPECT_EQ(check.status, 0) << check.out;
}

// An option that libcurl refuses ends the shipper with the option named, also in --follow,
// and leaves every file: a request without it (a timeout, the verification of certificates)
// is never sent.
TEST(SpoolTool, ShipEndsWhenLibcurlRefusesAnOption) {
  const struct {
    const char* option;
    // The extra arguments bring the option into play or change the mode: CAINFO comes with a
    // --cacert path, and TIMEOUT_MS runs under --follow, where the shipper must end as well
    // instead of trying again at the next interval.
    std::vector<std::string> args;
  } cases[] = {
      {"URL", {}},
      {"CAINFO", {"--cacert", "/nonexistent/ca.pem"}},
      {"TIMEOUT_MS", {"--follow", "--interval", "0.1"}},
      {"USERAGENT", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TempPanel panel;
    const Files files = {{"metric_100", kHeader + kLine + "\n"}};
    PlaceFiles(panel, files);
    std::vector<std::string> args = {"ship"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Nothing listens there: a request made without the option would fail otherwise.
    args.insert(args.end(), {"http://127.0.0.1:9/", panel.path()});
    // The last argument names the libcurl call and the option to be refused, so each case fails at
    // one chosen option while the others are set as usual.
    const test::Reply reply =
        RunSpoolTool(args, "/", 0, std::string("curl_easy_setopt:") + c.option + ":1:refuse");
    EXPECT_EQ(reply.status, 1) << reply.err;
    EXPECT_NE(reply.err.find(std::string("libcurl refuses CURLOPT_") + c.option + ": "),
              std::string::npos)
        << reply.err;
    // "no reply" is what the shipper logs when a POST gets no answer, and nothing answers at this
    // address. Its absence shows that the shipper ended before it tried to send.
    EXPECT_EQ(reply.err.find("no reply"), std::string::npos) << reply.err;
    // The rotated file stays in the spool unchanged, and the next check finds nothing set aside: a
    // fault of the setup must not be charged to the metrics, which a later run can still deliver.
    EXPECT_EQ(SpoolFiles(panel), files);
    EXPECT_FALSE(test::FileExists(panel / "var/qevdrk_rejected"));
  }
}

}  // namespace
