#include "tools/spool_survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "drk/date.h"
#include "drk/file.h"
#include "metric/schema.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "metric/spool_rotation.h"
#include "tools/spool_check.h"

namespace spool_survey {
namespace {

// Adds one line, printf-style, to what check writes.
void Say(std::string* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Say(std::string* report, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<size_t>(n));
    *report += line;
  }
  va_end(again);
}

std::string LocalTime(time_t t) {
  char text[64];
  struct tm tm;
  ::localtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
  return text;
}

// Tells what one spool file holds; answers the number of problems found.
size_t Report(std::string* out, const std::string& path, const spool_check::FileReport& report,
              const std::vector<std::string>& notes, size_t* metrics) {
  Say(out, "%s: header %s, %zu metric lines\n", path.c_str(),
      report.has_header ? ("'" + report.header_date + "'").c_str() : "none", report.metrics);
  for (const spool_check::Problem& p : report.problems) {
    if (p.line_no == 0) {
      Say(out, "%s: %s\n", path.c_str(), p.what.c_str());
    } else {
      Say(out, "%s:%zu: %s\n", path.c_str(), p.line_no, p.what.c_str());
    }
  }
  for (const std::string& note : notes) Say(out, "%s: %s\n", path.c_str(), note.c_str());
  *metrics += report.metrics;
  return report.problems.size();
}

// What check says of the live spool file beyond its lines: an unfinished last line (the
// remains of an append whose process died, cut off by the next save) is no fault; a file
// that is due but still here, or has no header, is one. Answers the age of its header date
// in milliseconds (0 without a readable one).
int64_t JudgeLiveFile(const std::string& text, const struct stat& st,
                      spool_check::FileReport* report, std::vector<std::string>* notes) {
  auto& problems = report->problems;
  const size_t tail = text.size() - (text.rfind('\n') + 1);
  if (tail > 0) {
    problems.erase(
        std::remove_if(problems.begin(), problems.end(),
                       [](const spool_check::Problem& p) { return p.what == "torn last line"; }),
        problems.end());
    notes->push_back("an unfinished last line of " + std::to_string(tail) +
                     " bytes, left by a process that died while appending; the next save "
                     "cuts it off");
  }
  const drk_date::DateTime now;
  std::string due;
  int64_t age_ms = 0;
  if (report->has_header) {
    age_ms = now.Milliseconds() - drk_date::DateTime(report->header_date).Milliseconds();
  }
  if (MatchSize(st.st_size)) {
    due = std::to_string(st.st_size) + " bytes, more than " +
          std::to_string(metric_spool::kSizeLimit);
  } else if (report->has_header) {
    if (age_ms >= metric_spool::kAgeLimitSeconds * 1000) {
      due = std::to_string(st.st_size) + " bytes, header " + std::to_string(age_ms / 1000) +
            " s old, " + std::to_string(metric_spool::kAgeLimitSeconds) + " s or more";
    } else if (-age_ms > metric_spool::kAheadLimitSeconds * 1000) {
      due = std::to_string(st.st_size) + " bytes, header dated " + std::to_string(-age_ms / 1000) +
            " s ahead of the clock, more than " + std::to_string(metric_spool::kAheadLimitSeconds) +
            " s";
    }
  }
  if (!due.empty()) {
    problems.push_back({0, "due for rotation but not moved (" + due +
                               "): the next save or seal moves it; if it stays, moves fail "
                               "(see the plug-in's log)"});
  }
  if (!report->has_header && !text.empty()) {
    for (spool_check::Problem& p : problems) {
      if (p.what == "no header line") p.what += ", last modified " + LocalTime(st.st_mtime);
    }
  }
  return report->header_date_readable ? age_ms : 0;
}

// Saves are refused below the free-space floor; within 10 % of it they soon will be. Reports
// either as a problem, and a malformed floor setting too (the plug-in refuses to save with it).
size_t JudgeFreeSpace(const metric_spool::Spool& spool, Survey* survey) {
  std::string* out = &survey->report;
  const std::string dir = metric_spool::kDir;
  metric_spool::FreeSpace space;
  std::string space_fault;
  try {
    space = spool.Space();
    survey->free_bytes = space.free;
  } catch (const std::exception& e) {
    space_fault = e.what();
  }
  try {
    const metric_spool::MinFree& floor = metric_spool::ProcessMinFree();
    if (!floor.percent_of && floor.bytes == 0) return 0;
    if (!space_fault.empty()) {
      Say(out, "%s: %s\n", dir.c_str(), space_fault.c_str());
      return 1;
    }
    const uint64_t limit = floor.FloorOf(space.total);
    survey->min_free_bytes = limit;
    const char* what = nullptr;
    if (space.free < limit) {
      what = "below its free-space floor: saves are refused";
    } else if (space.free - limit < limit / 10) {
      what = "within 10 % of its free-space floor";
    }
    if (!what) return 0;
    Say(out, "%s: %s (%llu bytes free, the floor is %llu bytes, %s=%s)\n", dir.c_str(), what,
        static_cast<unsigned long long>(space.free), static_cast<unsigned long long>(limit),
        metric_spool::kMinFreeSetting, floor.text.c_str());
  } catch (const std::exception& e) {
    Say(out, "%s: %s\n", dir.c_str(), e.what());
  }
  return 1;
}

// When check stops short of the spool: the space of the file system of `path`.
void FreeSpaceOf(const char* path, Survey* survey) {
  struct statvfs st;
  if (::statvfs(path, &st) != 0) return;
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  survey->free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  try {
    survey->min_free_bytes = metric_spool::ProcessMinFree().FloorOf(total);
  } catch (const std::exception&) {
    // a malformed floor: none known
  }
}

// What check says of a file it could not read.
std::string ReadFault() {
  return errno == ELOOP || errno == EINVAL ? "not a regular file"
                                           : "cannot read: " + std::string(std::strerror(errno));
}

// The plug-in's request counters, in the spool lock's file: none is no fault (no request yet,
// or a plug-in that does not count); counters that cannot be read are.
size_t JudgeCounters(Survey* survey) {
  const std::string path = metric_spool::PathOf(metric_spool::kLockFile);
  std::string why;
  metric_counters::Snapshot snapshot;
  if (metric_counters::Read(path, &snapshot, &why)) {
    survey->counters = snapshot;
    uint64_t requests = 0;
    for (uint64_t n : snapshot.requests) requests += n;
    Say(&survey->report, "%s: the plug-in's request counters, %llu requests\n", path.c_str(),
        static_cast<unsigned long long>(requests));
    return 0;
  }
  if (why == "missing") return 0;
  Say(&survey->report, "%s: the plug-in's request counters cannot be read: %s\n", path.c_str(),
      why.c_str());
  return 1;
}

// The schema at the endpoint (etc/qevdrk_schema.json, from `qevdrk-spool schema`): none is no
// fault; one that the plug-in cannot read, or that is no schema, is: the plug-in then checks no
// metric against the table, and logs it at every request.
size_t JudgeSchema(Survey* survey) {
  drk_file::ReadOptions options;
  options.max_bytes = metric_schema::kMaxSchemaBytes;
  const drk_file::ReadResult file = drk_file::ReadAll(metric_schema::kSchemaFile, options);
  if (!file.ok()) {
    if (file.err == ENOENT) return 0;
    Say(&survey->report,
        "%s: cannot be read (%s): the plug-in checks no metric against the table\n",
        metric_schema::kSchemaFile, std::strerror(file.err));
    return 1;
  }
  try {
    const metric_schema::Schema schema = metric_schema::Schema::Parse(file.text);
    Say(&survey->report, "%s: the table's columns, %zu of them checked by the plug-in\n",
        metric_schema::kSchemaFile, schema.checked());
    return 0;
  } catch (const std::exception& e) {
    Say(&survey->report, "%s: no schema (%s): the plug-in checks no metric against the table\n",
        metric_schema::kSchemaFile, e.what());
    return 1;
  }
}

// What check says of the shippers: every file of lines the store refused (kept until an
// operator sends them again or removes them), and a rotated file that a shipper has tried
// and failed to ship for longer than the settings' stuck_after seconds, with the store's last
// answer (from the shipper's state). Answers the number of problems.
size_t JudgeShippers(const Settings& settings, Survey* survey) {
  std::string* out = &survey->report;
  size_t problems = 0;
  std::vector<std::string> rejected;
  if (DIR* d = ::opendir(spool_ship::kRejectedDir)) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string why = spool_ship::kWhySuffix;
      if (name[0] == '.') continue;
      if (name.size() > why.size() && name.compare(name.size() - why.size(), why.size(), why) == 0)
        continue;
      rejected.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(rejected.begin(), rejected.end());
  survey->rejected_files = rejected.size();
  for (const std::string& name : rejected) {
    const std::string path = drk_file::ConcatPath(spool_ship::kRejectedDir, name);
    std::string text;
    ++problems;
    if (!metric_spool::ReadFileAt(AT_FDCWD, path, &text)) {
      Say(out, "%s: %s\n", path.c_str(), ReadFault().c_str());
      continue;
    }
    size_t lines = 0;
    metric_spool::MetricLines(text, &lines);
    survey->rejected_lines += lines;
    Say(out,
        "%s: %zu %s the store refused (its answers in %s%s); fix the cause and move the file "
        "back into %s/ as metric_<digits>, or remove both\n",
        path.c_str(), lines, lines == 1 ? "line" : "lines", path.c_str(), spool_ship::kWhySuffix,
        metric_spool::kDir);
  }

  spool_ship::ShipState& state = survey->ship;
  std::string fault;
  if (!spool_ship::LoadState(spool_ship::kStateFile, &state, &fault)) {
    state = spool_ship::ShipState();
    if (fault.empty()) return problems;  // no shipper has run here
    Say(out, "%s\n", fault.c_str());
    return problems + 1;
  }
  if (state.stuck && drk_file::Exists(state.stuck->file)) {
    const double stuck_for = spool_ship::Now() - state.stuck->since;
    if (stuck_for > settings.stuck_after) {
      survey->stuck = true;
      Say(out,
          "%s: not shipped for %.0f s (%llu tries since %s, the shipper's state of %s); the "
          "store's last answer: %s\n",
          state.stuck->file.c_str(), stuck_for,
          static_cast<unsigned long long>(state.stuck->attempts),
          spool_ship::UtcText(state.stuck->since).c_str(),
          spool_ship::UtcText(state.updated).c_str(), state.stuck->last_answer.c_str());
      ++problems;
    }
  }
  return problems;
}

// The spool part of the survey; answers false when check stops short (no spool directory, or
// one that cannot be listed or locked), with the problems counted so far in the survey.
bool SurveySpool(const Settings& settings, Survey* survey) {
  std::string* out = &survey->report;
  metric_spool::Spool spool;
  try {
    if (!spool.Open(false)) {
      Say(out, "%s: no spool directory, no metrics\n", metric_spool::kDir);
      return false;
    }
  } catch (const std::exception& e) {
    Say(out, "%s: %s\n", metric_spool::kDir, e.what());
    ++survey->problems;
    return false;
  }
  survey->spool_dir = true;
  const std::string dir = metric_spool::kDir;
  metric_spool::Listing listing;
  if (!metric_spool::List(spool.dir_fd(), &listing)) {
    Say(out, "%s: cannot read: %s\n", dir.c_str(), std::strerror(errno));
    ++survey->problems;
    return false;
  }

  size_t files = 0, metrics = 0, problems = 0;
  // Oldest first, as the shippers take them; the live spool file last. Rotated files never
  // change again, so they are read without the lock: saves go on meanwhile. A shipper may
  // take one between the listing and the read.
  for (const metric_spool::RotatedFile& r : listing.rotated) {
    const std::string path = metric_spool::PathOf(r.name);
    std::string text;
    if (!metric_spool::ReadFileAt(spool.dir_fd(), r.name, &text)) {
      if (errno == ENOENT) continue;
      Say(out, "%s: %s\n", path.c_str(), ReadFault().c_str());
      ++files;
      ++problems;
      continue;
    }
    ++files;
    survey->backlog_bytes += text.size();
    problems += Report(out, path, spool_check::CheckText(text), {}, &metrics);
  }
  if (listing.spool_file) {
    const std::string path = SpoolPath();
    std::string text;
    struct stat st;
    bool read = false;
    // Under the lock no save is half done.
    try {
      spool.Lock();
      read = metric_spool::ReadFileAt(spool.dir_fd(), metric_spool::kFile, &text, &st);
      const int err = errno;
      spool.Unlock();
      errno = err;
    } catch (const std::exception& e) {
      Say(out, "%s: cannot lock: %s\n", dir.c_str(), e.what());
      survey->problems += problems + 1;
      return false;
    }
    if (read) {
      ++files;
      spool_check::FileReport report = spool_check::CheckText(text);
      std::vector<std::string> notes;
      survey->live_bytes = text.size();
      survey->live_age = std::max<int64_t>(0, JudgeLiveFile(text, st, &report, &notes)) / 1000.0;
      problems += Report(out, path, report, notes, &metrics);
    } else if (errno != ENOENT) {
      ++files;
      ++problems;
      Say(out, "%s: %s\n", path.c_str(), ReadFault().c_str());
    }
  }
  if (listing.new_file) {
    Say(out,
        "%s: a spool file being made, or left by a process that died making one; the "
        "next save that makes a spool file removes it\n",
        metric_spool::PathOf(metric_spool::kNewFile).c_str());
  }
  if (listing.lock_file) {
    Say(out, "%s: the spool lock\n", metric_spool::PathOf(metric_spool::kLockFile).c_str());
    problems += JudgeCounters(survey);
  }
  if (listing.rate_file) {
    Say(out, "%s: the rate limits' buckets\n",
        metric_spool::PathOf(metric_spool::kRateFile).c_str());
  }
  for (const std::string& name : listing.others) {
    Say(out, "%s: ignored, not a spool file\n", drk_file::ConcatPath(dir, name).c_str());
  }
  problems += JudgeFreeSpace(spool, survey);
  problems += JudgeSchema(survey);
  problems += JudgeShippers(settings, survey);

  // The shippers' backlog, to alert on a shipper that has stopped. The name holds the moment
  // of the rotation.
  std::string backlog;
  if (!listing.rotated.empty()) {
    survey->backlog_files = listing.rotated.size();
    survey->backlog_oldest_age =
        std::max(0LL, static_cast<long long>(::time(nullptr)) -
                          static_cast<long long>(listing.rotated.front().seconds));
    Say(&backlog, "backlog: %zu rotated files, the oldest rotated %lld s ago",
        listing.rotated.size(), survey->backlog_oldest_age);
    if (settings.max_backlog_age >= 0 &&
        static_cast<double>(survey->backlog_oldest_age) > settings.max_backlog_age) {
      Say(&backlog, ", more than --max-backlog-age %.0f s: the shippers fall behind or stopped",
          settings.max_backlog_age);
      ++problems;
    }
    backlog += "\n";
  }
  Say(out, "%zu files, %zu metric lines, %zu problems\n", files, metrics, problems);
  *out += backlog;
  survey->problems += problems;
  return true;
}

}  // namespace

Survey Take(const Settings& settings) {
  Survey survey;
  if (!SurveySpool(settings, &survey)) {
    // Check stops short here and judges nothing more; the series still want the counters,
    // the space and the shippers' figures, which are taken apart from check's report.
    Survey rest;
    if (survey.spool_dir) JudgeCounters(&rest);
    FreeSpaceOf(survey.spool_dir ? metric_spool::kDir : ".", &survey);
    JudgeShippers(settings, &rest);
    survey.counters = rest.counters;
    survey.rejected_files = rest.rejected_files;
    survey.rejected_lines = rest.rejected_lines;
    survey.ship = rest.ship;
    survey.stuck = rest.stuck;
  }
  return survey;
}

}  // namespace spool_survey
