/*
 * Turns the shipper's state into an indented JSON file and reads it back. SaveState stamps the
 * time, builds one JSON tree from the totals, the stuck file and the progress, and hands the text
 * to drk_file::Replace. LoadState parses such a text into a local ShipState and copies it out at
 * the very end, so a failed load leaves the caller's state as it was. Times go out twice, as UTC
 * text and as a number under a name ending in _unix, and the number is what is read back. A key
 * renamed on one side must be renamed on the other.
 */
#include "tools/ship_state.h"

#include <fcntl.h>
#include <json/json.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "drk/file.h"
#include "metric/spool_reader.h"

namespace spool_ship {
namespace {

// A state file is a few hundred bytes; a larger one is no state of ours.
constexpr size_t kMaxStateFile = 1 << 20;

// Zero stands for an event that has not happened yet, so it is written as null; UtcText would turn
// it into a date in 1970.
Json::Value Time(double seconds) {
  return seconds > 0 ? Json::Value(UtcText(seconds)) : Json::Value();
}

Json::Value Ranges(const LineSet& set) {
  Json::Value list(Json::arrayValue);
  for (const LineRange& r : set.Ranges()) {
    Json::Value pair(Json::arrayValue);
    pair.append(Json::UInt64(r.first));
    pair.append(Json::UInt64(r.last));
    list.append(pair);
  }
  return list;
}

// Pairs read before a bad one stay in `*set`, so the set is of no use after false; LoadState then
// drops the whole FileProgress it belongs to.
bool ReadRanges(const Json::Value& list, LineSet* set) {
  if (!list.isArray()) return false;
  for (const Json::Value& pair : list) {
    if (!pair.isArray() || pair.size() != 2 || !pair[0].isUInt64() || !pair[1].isUInt64() ||
        pair[0].asUInt64() > pair[1].asUInt64()) {
      return false;
    }
    set->Add({static_cast<size_t>(pair[0].asUInt64()), static_cast<size_t>(pair[1].asUInt64())});
  }
  return true;
}

// A missing, negative or non-numeric member counts as 0, so one odd total does not make the whole
// state unreadable.
uint64_t U64(const Json::Value& v) { return v.isUInt64() ? v.asUInt64() : 0; }
double Seconds(const Json::Value& v) { return v.isNumeric() ? v.asDouble() : 0; }

}  // namespace

double Now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The integer division drops what is below a millisecond: 123,999,999 ns gives .123.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / 1000;
}

std::string UtcText(double seconds) {
  const time_t whole = static_cast<time_t>(std::floor(seconds));
  // Rounded, since a double seldom holds a decimal fraction exactly: .123 may be stored as
  // .1229999, which plain truncation would turn into 122.
  const int ms =
      static_cast<int>(std::lround((seconds - static_cast<double>(whole)) * 1000)) % 1000;
  tm utc;
  gmtime_r(&whole, &utc);
  char text[64];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", ms);
  return text;
}

// Sets `updated` in the caller's state before writing, so it has moved on even when this returns
// false.
bool SaveState(const std::string& path, ShipState& state, std::string* fault) {
  state.updated = Now();
  Json::Value root(Json::objectValue);
  root["pid"] = state.pid;
  root["started"] = Time(state.started);
  root["started_unix"] = state.started;
  root["updated"] = Time(state.updated);
  root["updated_unix"] = state.updated;
  root["last_success"] = Time(state.last_success);
  root["last_success_unix"] = state.last_success;
  Json::Value& shipped = root["shipped"];
  shipped["files"] = Json::UInt64(state.files);
  shipped["parts"] = Json::UInt64(state.parts);
  shipped["lines"] = Json::UInt64(state.lines);
  shipped["bytes"] = Json::UInt64(state.bytes);
  root["rejected_lines"] = Json::UInt64(state.rejected_lines);
  root["failures"] = Json::UInt64(state.failures);
  root["retries"] = Json::UInt64(state.retries);
  // Null stays in the file when nothing is stuck, so readers find the key in either case.
  root["stuck"] = Json::Value();
  if (state.stuck) {
    Json::Value& s = root["stuck"];
    s["file"] = state.stuck->file;
    s["since"] = Time(state.stuck->since);
    s["since_unix"] = state.stuck->since;
    s["attempts"] = Json::UInt64(state.stuck->attempts);
    s["last_answer"] = state.stuck->last_answer;
  }
  root["progress"] = Json::Value();
  if (state.progress) {
    const FileProgress& p = *state.progress;
    Json::Value& j = root["progress"];
    j["file"] = p.name;
    j["size"] = Json::UInt64(p.size);
    j["mtime_ns"] = Json::Int64(p.mtime_ns);
    j["part_bytes"] = Json::UInt64(p.part_bytes);
    // Both sets are saved, as `settled` alone would not tell delivered lines from those set aside.
    j["settled"] = Ranges(p.settled);
    j["rejected"] = Ranges(p.rejected);
    j["rejected_to"] = p.rejected_to;
    j["rejected_bytes"] = Json::UInt64(p.rejected_bytes);
    j["why_bytes"] = Json::UInt64(p.why_bytes);
    j["unknown_errors"] = Json::UInt64(p.unknown_errors);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // Written whole or not at all: a crash leaves the old state or the new one.
  try {
    // The owner may write the file, its group may read it, others get no access. A failure of
    // Replace arrives as an exception and leaves here as `*fault`.
    drk_file::ReplaceAttrs attrs;
    attrs.mode = 0640;
    drk_file::Replace(path, Json::writeString(builder, root) + "\n", attrs);
  } catch (const std::exception& e) {
    *fault = e.what();
    return false;
  }
  return true;
}

bool LoadState(const std::string& path, ShipState* state, std::string* fault) {
  fault->clear();
  std::string text;
  struct stat st;
  if (!metric_spool::ReadFileAt(AT_FDCWD, path, &text, &st)) {
    // errno is what tells a missing file from other failures, so no call that could change it may
    // come between the read and this test.
    if (errno != ENOENT) *fault = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  Json::Value root;
  std::string errors;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The isObject test also guards the lookups below: jsoncpp throws when an array or a number is
  // asked for a member by name.
  if (text.size() > kMaxStateFile ||
      !reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    *fault = path + ": not a state file of the shipper";
    return false;
  }
  ShipState s;
  s.pid = root["pid"].isInt() ? root["pid"].asInt() : 0;
  s.started = Seconds(root["started_unix"]);
  s.updated = Seconds(root["updated_unix"]);
  s.last_success = Seconds(root["last_success_unix"]);
  const Json::Value& shipped = root["shipped"];
  if (shipped.isObject()) {
    s.files = U64(shipped["files"]);
    s.parts = U64(shipped["parts"]);
    s.lines = U64(shipped["lines"]);
    s.bytes = U64(shipped["bytes"]);
  }
  s.rejected_lines = U64(root["rejected_lines"]);
  s.failures = U64(root["failures"]);
  s.retries = U64(root["retries"]);
  const Json::Value& stuck = root["stuck"];
  // An entry without a file name is dropped, and the null that SaveState writes ends the same way:
  // `stuck` stays unset.
  if (stuck.isObject() && stuck["file"].isString()) {
    Stuck k;
    k.file = stuck["file"].asString();
    k.since = Seconds(stuck["since_unix"]);
    k.attempts = U64(stuck["attempts"]);
    k.last_answer = stuck["last_answer"].isString() ? stuck["last_answer"].asString() : "";
    s.stuck = k;
  }
  const Json::Value& progress = root["progress"];
  if (progress.isObject() && progress["file"].isString()) {
    // U64 turns a missing part size into 0, and the test below then drops the progress: without
    // the old size the file could not be cut into the same parts again.
    FileProgress p;
    p.name = progress["file"].asString();
    p.size = U64(progress["size"]);
    p.mtime_ns = progress["mtime_ns"].isInt64() ? progress["mtime_ns"].asInt64() : 0;
    p.part_bytes = U64(progress["part_bytes"]);
    p.rejected_to = progress["rejected_to"].isString() ? progress["rejected_to"].asString() : "";
    p.rejected_bytes = U64(progress["rejected_bytes"]);
    p.why_bytes = U64(progress["why_bytes"]);
    p.unknown_errors = U64(progress["unknown_errors"]);
    // A progress that does not read whole is no progress: the file starts over.
    if (metric_spool::IsRotatedName(p.name) && p.part_bytes > 0 &&
        ReadRanges(progress["settled"], &p.settled) &&
        ReadRanges(progress["rejected"], &p.rejected)) {
      // Progress that fails the test costs no more than itself: the totals and `stuck` read above
      // are kept.
      s.progress = p;
    }
  }
  *state = s;
  return true;
}

}  // namespace spool_ship
