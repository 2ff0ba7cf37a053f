#include "tools/spool_survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "drk/date.h"
#include "drk/file.h"
#include "metric/schema.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "metric/spool_rotation.h"
#include "tools/spool_check.h"
#include "tools/verdict_cache.h"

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

// A verdict, with its line in check's report.
void Add(Survey* survey, Problem problem) {
  if (problem.line == 0) {
    Say(&survey->report, "%s: %s\n", problem.path.c_str(), problem.words.c_str());
  } else {
    Say(&survey->report, "%s:%zu: %s\n", problem.path.c_str(), problem.line, problem.words.c_str());
  }
  survey->problems.push_back(std::move(problem));
}
void Add(Survey* survey, Problem::Kind kind, const std::string& path, const std::string& words) {
  Add(survey, Problem{kind, path, 0, words});
}

// Whether the last call failed for want of permission: this user's limit, not a fault.
bool Denied(int err) { return err == EACCES || err == EPERM; }

// What this user could not read: a line of check's report (no problem) and a word for the
// series.
void Unread(Survey* survey, const std::string& path, const std::string& what) {
  Say(&survey->report, "%s: not read, this user may not (%s): %s\n", path.c_str(),
      std::strerror(EACCES), what.c_str());
  survey->unread.push_back(path);
}

// Tells what one spool file holds; adds its problems.
void Report(Survey* survey, const std::string& path, const spool_check::FileReport& report,
            const std::vector<std::string>& notes, size_t* metrics) {
  Say(&survey->report, "%s: header %s, %zu metric lines\n", path.c_str(),
      report.has_header ? ("'" + report.header_date + "'").c_str() : "none", report.metrics);
  for (const spool_check::Problem& p : report.problems) {
    Add(survey, Problem{Problem::Kind::kSpoolFile, path, p.line_no, p.what, p.kind});
  }
  for (const std::string& note : notes)
    Say(&survey->report, "%s: %s\n", path.c_str(), note.c_str());
  *metrics += report.metrics;
}

// What check says of the live spool file beyond its lines: an unfinished last line (the
// remains of an append whose process died, cut off by the next save, or a save under way
// when the file was read without the lock) is no fault; a file that is due but still here,
// or has no header, is one. Answers the age of its header date in milliseconds (0 without a
// readable one).
int64_t JudgeLiveFile(const std::string& text, const struct stat& st,
                      spool_check::FileReport* report, std::vector<std::string>* notes,
                      std::string* due_problem) {
  auto& problems = report->problems;
  const size_t tail = text.size() - (text.rfind('\n') + 1);
  if (tail > 0) {
    problems.erase(std::remove_if(problems.begin(), problems.end(),
                                  [](const spool_check::Problem& p) {
                                    return p.kind == spool_check::Fault::kTornLine;
                                  }),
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
  if (!report->has_header && !text.empty()) {
    for (spool_check::Problem& p : problems) {
      if (p.kind == spool_check::Fault::kNoHeader) {
        p.what += ", last modified " + LocalTime(st.st_mtime);
      }
    }
  }
  if (!due.empty()) {
    *due_problem = "due for rotation but not moved (" + due +
                   "): the next save or seal moves it; if it stays, moves fail (see the "
                   "plug-in's log)";
  }
  return report->header_date_readable ? age_ms : 0;
}

// Saves are refused below the free-space floor; within 10 % of it they soon will be. Reports
// either as a problem, and a malformed floor setting too (the plug-in refuses to save with it).
void JudgeFreeSpace(const metric_spool::Spool& spool, Survey* survey) {
  const std::string dir = metric_spool::kDir;
  metric_spool::FreeSpace space;
  std::string space_fault;
  try {
    space = spool.Space();
    survey->free_bytes = space.free;
    survey->space_read = true;
  } catch (const std::exception& e) {
    space_fault = e.what();
  }
  try {
    const metric_spool::MinFree& floor = metric_spool::ProcessMinFree();
    if (!floor.percent_of && floor.bytes == 0) return;
    if (!space_fault.empty()) {
      Add(survey, Problem::Kind::kFloorSetting, dir, space_fault);
      return;
    }
    const uint64_t limit = floor.FloorOf(space.total);
    survey->min_free_bytes = limit;
    const char* what = nullptr;
    if (space.free < limit) {
      what = "below its free-space floor: saves are refused";
    } else if (space.free - limit < limit / 10) {
      what = "within 10 % of its free-space floor";
    }
    if (!what) return;
    char words[512];
    std::snprintf(words, sizeof words, "%s (%llu bytes free, the floor is %llu bytes, %s=%s)", what,
                  static_cast<unsigned long long>(space.free),
                  static_cast<unsigned long long>(limit), metric_spool::kMinFreeSetting,
                  floor.text.c_str());
    Add(survey, Problem::Kind::kFreeSpace, dir, words);
  } catch (const std::exception& e) {
    Add(survey, Problem::Kind::kFloorSetting, dir, e.what());
  }
}

// When check stops short of the spool: the space of the file system of `path`.
void FreeSpaceOf(const char* path, Survey* survey) {
  struct statvfs st;
  if (::statvfs(path, &st) != 0) return;
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  survey->free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  survey->space_read = true;
  try {
    survey->min_free_bytes = metric_spool::ProcessMinFree().FloorOf(total);
  } catch (const std::exception&) {
    // a malformed floor: none known
  }
}

// What check says of a file it could not read.
std::string ReadFault(int err) {
  return err == ELOOP || err == EINVAL ? "not a regular file"
                                       : "cannot read: " + std::string(std::strerror(err));
}
Problem::Kind ReadFaultKind(int err) {
  return err == ELOOP || err == EINVAL ? Problem::Kind::kNotRegular : Problem::Kind::kUnreadable;
}

// The plug-in's request counters, in the spool lock's file: none is no fault (no request yet,
// or a plug-in that does not count); counters that cannot be read are, and a file this user
// may not open is left unread. With `say` false, only the facts.
void JudgeCounters(Survey* survey, bool say) {
  const std::string path = metric_spool::PathOf(metric_spool::kLockFile);
  std::string why;
  metric_counters::Snapshot snapshot;
  if (metric_counters::Read(path, &snapshot, &why)) {
    survey->counters = snapshot;
    survey->counters_read = true;
    uint64_t requests = 0;
    for (uint64_t n : snapshot.requests) requests += n;
    if (say) {
      Say(&survey->report, "%s: the plug-in's request counters, %llu requests\n", path.c_str(),
          static_cast<unsigned long long>(requests));
    }
    return;
  }
  const int err = errno;
  if (why == "missing") {
    survey->counters_read = true;
    return;
  }
  if (!say) return;
  if (Denied(err) && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    Unread(survey, path,
           "the plug-in's request counters are left out; run as the plug-in's user "
           "or root for them");
    return;
  }
  Add(survey, Problem::Kind::kCounters, path,
      "the plug-in's request counters cannot be read: " + why);
}

// The schema at the endpoint (etc/qevdrk_schema.json, from `qevdrk-spool schema`): none is no
// fault; one that the plug-in cannot read, or that is no schema, is: the plug-in then checks no
// metric against the table, and logs it at every request.
void JudgeSchema(Survey* survey) {
  drk_file::ReadOptions options;
  options.max_bytes = metric_schema::kMaxSchemaBytes;
  const drk_file::ReadResult file = drk_file::ReadAll(metric_schema::kSchemaFile, options);
  if (!file.ok()) {
    if (file.err == ENOENT) return;
    Add(survey, Problem::Kind::kSchema, metric_schema::kSchemaFile,
        std::string("cannot be read (") + std::strerror(file.err) +
            "): the plug-in checks no metric against the table");
    return;
  }
  try {
    const metric_schema::Schema schema = metric_schema::Schema::Parse(file.text);
    Say(&survey->report, "%s: the table's columns, %zu of them checked by the plug-in\n",
        metric_schema::kSchemaFile, schema.checked());
  } catch (const std::exception& e) {
    Add(survey, Problem::Kind::kSchema, metric_schema::kSchemaFile,
        std::string("no schema (") + e.what() +
            "): the plug-in checks no metric against the table");
  }
}

// What check says of the shippers: every file of lines the store refused (kept until an
// operator sends them again or removes them), and a rotated file that a shipper has tried
// and failed to ship for longer than the settings' stuck_after seconds, with the store's last
// answer (from the shipper's state). With `say` false, only the facts.
void JudgeShippers(const Settings& settings, Survey* survey, bool say) {
  bool read = true;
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
  } else if (errno != ENOENT) {
    const int err = errno;
    read = false;
    if (say && Denied(err)) {
      Unread(survey, spool_ship::kRejectedDir, "the lines a store refused are left out");
    } else if (say) {
      Add(survey, Problem::Kind::kUnreadable, spool_ship::kRejectedDir, ReadFault(err));
    }
  }
  std::sort(rejected.begin(), rejected.end());
  survey->rejected_files = rejected.size();
  for (const std::string& name : rejected) {
    const std::string path = drk_file::ConcatPath(spool_ship::kRejectedDir, name);
    std::string text;
    if (!metric_spool::ReadFileAt(AT_FDCWD, path, &text)) {
      const int err = errno;
      if (say) Add(survey, ReadFaultKind(err), path, ReadFault(err));
      continue;
    }
    size_t lines = 0;
    metric_spool::MetricLines(text, &lines);
    survey->rejected_lines += lines;
    if (!say) continue;
    char words[1024];
    std::snprintf(words, sizeof words,
                  "%zu %s the store refused (its answers in %s%s); fix the cause and move the "
                  "file back into %s/ as metric_<digits>, or remove both",
                  lines, lines == 1 ? "line" : "lines", path.c_str(), spool_ship::kWhySuffix,
                  metric_spool::kDir);
    Add(survey, Problem::Kind::kRejected, path, words);
  }

  spool_ship::ShipState& state = survey->ship;
  std::string fault;
  if (!spool_ship::LoadState(spool_ship::kStateFile, &state, &fault)) {
    const int err = errno;
    state = spool_ship::ShipState();
    if (fault.empty()) {  // no shipper has run here
      survey->ship_read = read;
      return;
    }
    if (say && Denied(err) &&
        ::faccessat(AT_FDCWD, spool_ship::kStateFile, R_OK, AT_EACCESS) != 0) {
      Unread(survey, spool_ship::kStateFile, "the shipper's state is left out");
    } else if (say) {
      Say(&survey->report, "%s\n", fault.c_str());
      survey->problems.push_back(
          Problem{Problem::Kind::kShipState, spool_ship::kStateFile, 0, fault});
    }
    return;
  }
  survey->ship_read = read;
  if (state.stuck && drk_file::Exists(state.stuck->file)) {
    const double stuck_for = spool_ship::Now() - state.stuck->since;
    if (stuck_for > settings.stuck_after) {
      survey->stuck = true;
      if (!say) return;
      char words[1024];
      std::snprintf(words, sizeof words,
                    "not shipped for %.0f s (%llu tries since %s, the shipper's state of %s); "
                    "the store's last answer: %s",
                    stuck_for, static_cast<unsigned long long>(state.stuck->attempts),
                    spool_ship::UtcText(state.stuck->since).c_str(),
                    spool_ship::UtcText(state.updated).c_str(), state.stuck->last_answer.c_str());
      Add(survey, Problem::Kind::kStuck, state.stuck->file, words);
    }
  }
}

// Reads the live spool file under the spool lock, so that no save is half done in what is
// read; a user who may not take the lock (a reader in the directory's group) reads it
// without. False with `*err` when it cannot be read; a problem when the lock was not had.
bool ReadLiveFile(metric_spool::Spool& spool, Survey* survey, std::string* text, struct stat* st,
                  int* err) {
  const int dir = spool.dir_fd();
  const bool lockable = ::faccessat(dir, metric_spool::kLockFile, R_OK, AT_EACCESS) == 0 ||
                        (errno == ENOENT && ::faccessat(dir, ".", W_OK, AT_EACCESS) == 0);
  bool locked = false;
  if (lockable) {
    try {
      spool.Lock();
      locked = true;
    } catch (const std::exception& e) {
      Add(survey, Problem::Kind::kLock, metric_spool::kDir,
          std::string("cannot lock: ") + e.what() + "; the live spool file read without it");
    }
  } else {
    Unread(survey, metric_spool::PathOf(metric_spool::kLockFile),
           "the spool lock is not taken; the live spool file read without it");
  }
  const bool read = metric_spool::ReadFileAt(dir, metric_spool::kFile, text, st);
  *err = errno;
  if (locked) spool.Unlock();
  return read;
}

// One rotated file: its verdict, remembered or judged now. False when it went meanwhile (a
// shipper took it).
bool JudgeRotated(int dir, const metric_spool::RotatedFile& r, verdict_cache::Cache* cache,
                  Survey* survey, size_t* metrics) {
  const std::string path = metric_spool::PathOf(r.name);
  struct stat st;
  if (::fstatat(dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    Add(survey, ReadFaultKind(err), path, ReadFault(err));
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    Add(survey, Problem::Kind::kNotRegular, path, ReadFault(ELOOP));
    return true;
  }
  const verdict_cache::Key key = verdict_cache::KeyOf(st);
  if (cache) {
    if (const spool_check::FileReport* known = cache->Find(r.name, key)) {
      survey->backlog_bytes += key.size;
      ++survey->remembered_files;
      Report(survey, path, *known, {}, metrics);
      return true;
    }
  }
  std::string text;
  if (!metric_spool::ReadFileAt(dir, r.name, &text, &st)) {
    const int err = errno;
    if (err == ENOENT) return false;
    Add(survey, ReadFaultKind(err), path, ReadFault(err));
    return true;
  }
  survey->backlog_bytes += text.size();
  const spool_check::FileReport report = spool_check::CheckText(text);
  if (cache) cache->Put(r.name, verdict_cache::KeyOf(st), report);
  Report(survey, path, report, {}, metrics);
  return true;
}

// The spool part of the survey; answers false when check stops short (no spool directory, or
// one that cannot be opened or listed).
bool SurveySpool(const Settings& settings, Survey* survey) {
  std::string* out = &survey->report;
  metric_spool::Spool spool;
  try {
    if (!spool.Open(false)) {
      Say(out, "%s: no spool directory, no metrics\n", metric_spool::kDir);
      survey->spool_read = true;
      survey->counters_read = true;
      return false;
    }
  } catch (const std::exception& e) {
    // A stranger cannot enter var/: what stays unread is no fault of the spool's.
    if (::faccessat(AT_FDCWD, metric_spool::kDir, X_OK | R_OK, AT_EACCESS) != 0 && Denied(errno)) {
      Unread(survey, metric_spool::kDir,
             "the spool, its backlog and the request counters are left out");
    } else {
      Add(survey, Problem::Kind::kSpoolDir, metric_spool::kDir, e.what());
    }
    return false;
  }
  survey->spool_dir = true;
  const std::string dir = metric_spool::kDir;
  metric_spool::Listing listing;
  if (!metric_spool::List(spool.dir_fd(), &listing)) {
    if (Denied(errno)) {
      Unread(survey, dir, "the spool and its backlog are left out");
    } else {
      Add(survey, Problem::Kind::kSpoolDir, dir,
          "cannot read: " + std::string(std::strerror(errno)));
    }
    return false;
  }
  survey->spool_read = true;
  const size_t problems_before = survey->problems.size();

  std::unique_ptr<verdict_cache::Cache> cache;
  if (settings.use_cache) cache = std::make_unique<verdict_cache::Cache>(kVerdictCache);
  size_t files = 0, metrics = 0;
  // Oldest first, as the shippers take them; the live spool file last. Rotated files never
  // change again, so they are read without the lock: saves go on meanwhile. A shipper may
  // take one between the listing and the read.
  for (const metric_spool::RotatedFile& r : listing.rotated) {
    if (JudgeRotated(spool.dir_fd(), r, cache.get(), survey, &metrics)) ++files;
  }
  if (cache) {
    // A reader that may not write the cache works without it.
    std::string fault;
    cache->Save(&fault);
  }
  if (listing.spool_file) {
    const std::string path = SpoolPath();
    std::string text;
    struct stat st;
    int err = 0;
    if (ReadLiveFile(spool, survey, &text, &st, &err)) {
      ++files;
      spool_check::FileReport report = spool_check::CheckText(text);
      std::vector<std::string> notes;
      std::string due;
      survey->live_bytes = text.size();
      survey->live_age =
          std::max<int64_t>(0, JudgeLiveFile(text, st, &report, &notes, &due)) / 1000.0;
      Report(survey, path, report, {}, &metrics);
      if (!due.empty()) Add(survey, Problem::Kind::kDueNotMoved, path, due);
      for (const std::string& note : notes) Say(out, "%s: %s\n", path.c_str(), note.c_str());
    } else if (err != ENOENT) {
      ++files;
      Add(survey, ReadFaultKind(err), path, ReadFault(err));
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
    JudgeCounters(survey, true);
  } else {
    survey->counters_read = true;  // none: nothing counted yet
  }
  if (listing.rate_file) {
    Say(out, "%s: the rate limits' buckets\n",
        metric_spool::PathOf(metric_spool::kRateFile).c_str());
  }
  for (const std::string& name : listing.others) {
    Say(out, "%s: ignored, not a spool file\n", drk_file::ConcatPath(dir, name).c_str());
  }
  JudgeFreeSpace(spool, survey);
  JudgeSchema(survey);
  JudgeShippers(settings, survey, true);

  // The shippers' backlog, to alert on a shipper that has stopped. The name holds the moment
  // of the rotation.
  std::string backlog;
  bool backlog_old = false;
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
      backlog_old = true;
    }
    backlog += "\n";
  }
  const size_t found = survey->problems.size() - problems_before + (backlog_old ? 1 : 0);
  Say(out, "%zu files, %zu metric lines, %zu problems\n", files, metrics, found);
  *out += backlog;
  if (backlog_old) {
    survey->problems.push_back(Problem{Problem::Kind::kBacklogOld, dir, 0, backlog});
  }
  return true;
}

}  // namespace

Survey Take(const Settings& settings) {
  Survey survey;
  if (!SurveySpool(settings, &survey)) {
    // Check stops short here and judges nothing more; the series still want the counters,
    // the space and the shippers' figures, which are taken apart from check's report.
    // The space where the spool is, or where it will be made; none for a spool this user may
    // not reach, whose file system may be another.
    if (survey.spool_dir) {
      JudgeCounters(&survey, false);
      FreeSpaceOf(metric_spool::kDir, &survey);
    } else if (survey.spool_read) {
      FreeSpaceOf(".", &survey);
    }
    JudgeShippers(settings, &survey, false);
  }
  return survey;
}

Survey TakeShipState(const Settings& settings) {
  Survey survey;
  JudgeShippers(settings, &survey, false);
  return survey;
}

}  // namespace spool_survey
