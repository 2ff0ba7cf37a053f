/*
 * Keeps spool-file verdicts between runs as one JSON object, keyed by file name. The constructor
 * loads the entries, Find answers from them when the key still matches, Put stores a new verdict,
 * and Save writes back those marked seen. A caller must therefore have called Find or Put for each
 * file still present before it calls Save, or that file's verdict is forgotten. ReadEntry and
 * EntryValue are the two halves of the format and must change together.
 */
#include "tools/verdict_cache.h"

#include <fcntl.h>
#include <json/json.h>

#include <memory>
#include <utility>

#include "drk/file.h"
#include "metric/spool_reader.h"

namespace verdict_cache {
namespace {

// The cache's version: a file of another one is taken as empty.
constexpr int kVersion = 1;
// The most of the file that is read; a larger one is taken as empty and written anew.
constexpr size_t kMaxBytes = 64 * 1024 * 1024;

// The file holds a fault as its enumerator's number, so renumbering Fault changes what stored
// entries mean unless kVersion is raised too. A fault not listed here is written by EntryValue but
// makes its entry unreadable at the next load.
bool KindOf(int n, spool_check::Fault* kind) {
  using spool_check::Fault;
  switch (static_cast<Fault>(n)) {
    case Fault::kEmptyFile:
    case Fault::kNoHeader:
    case Fault::kHeaderDate:
    case Fault::kTornLine:
    case Fault::kBadLine:
      *kind = static_cast<Fault>(n);
      return true;
  }
  return false;
}

// One entry as read; false when it is not one this version wrote.
bool ReadEntry(const Json::Value& v, Key* key, spool_check::FileReport* report) {
  // The object test comes first because looking up a key in another JSON type is an error; a
  // missing key reads as null and fails its type test.
  if (!v.isObject() || !v["size"].isUInt64() || !v["mtime_ns"].isInt64() || !v["ino"].isUInt64() ||
      !v["metrics"].isUInt64() || !v["problems"].isArray()) {
    return false;
  }
  key->size = v["size"].asUInt64();
  key->mtime_ns = v["mtime_ns"].asInt64();
  key->ino = v["ino"].asUInt64();
  report->metrics = static_cast<size_t>(v["metrics"].asUInt64());
  if (v["header"].isString()) {
    report->has_header = true;
    report->header_date = v["header"].asString();
    report->header_date_readable = v["header_readable"].asBool();
  }
  for (const Json::Value& p : v["problems"]) {
    spool_check::Problem problem;
    if (!p.isArray() || p.size() != 3 || !p[0].isUInt64() || !p[1].isInt() || !p[2].isString() ||
        !KindOf(p[1].asInt(), &problem.kind)) {
      // The report may be half filled by now; the caller drops the whole entry.
      return false;
    }
    problem.line_no = static_cast<size_t>(p[0].asUInt64());
    problem.what = p[2].asString();
    report->problems.push_back(std::move(problem));
  }
  return true;
}

Json::Value EntryValue(const Key& key, const spool_check::FileReport& report) {
  Json::Value v(Json::objectValue);
  v["size"] = Json::UInt64(key.size);
  v["mtime_ns"] = Json::Int64(key.mtime_ns);
  v["ino"] = Json::UInt64(key.ino);
  v["metrics"] = Json::UInt64(report.metrics);
  if (report.has_header) {
    v["header"] = report.header_date;
    v["header_readable"] = report.header_date_readable;
  }
  Json::Value problems(Json::arrayValue);
  for (const spool_check::Problem& p : report.problems) {
    Json::Value problem(Json::arrayValue);
    problem.append(Json::UInt64(p.line_no));
    problem.append(static_cast<int>(p.kind));
    problem.append(p.what);
    problems.append(std::move(problem));
  }
  v["problems"] = std::move(problems);
  return v;
}

}  // namespace

Key KeyOf(const struct stat& st) {
  Key key;
  key.size = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying: 1700000000 s and 5 ns give 1700000000000000005, which needs 64
  // bits.
  key.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  key.ino = static_cast<uint64_t>(st.st_ino);
  return key;
}

Cache::Cache(std::string path) : path_(std::move(path)) {
  std::string text;
  struct stat st;
  // Returns with changed_ still false, so Save writes nothing until a Put.
  if (!metric_spool::ReadFileAt(AT_FDCWD, path_, &text, &st) || text.size() > kMaxBytes) return;
  Json::Value root;
  std::string errors;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject() ||
      root["version"] != kVersion || !root["files"].isObject()) {
    changed_ = true;  // written anew
    return;
  }
  const Json::Value& files = root["files"];
  for (auto it = files.begin(); it != files.end(); ++it) {
    Entry entry;
    if (ReadEntry(*it, &entry.key, &entry.report)) {
      entries_.emplace(it.name(), std::move(entry));
    } else {
      // One bad entry costs only itself: the others are kept, and Save rewrites the file without
      // it.
      changed_ = true;
    }
  }
}

const spool_check::FileReport* Cache::Find(const std::string& name, const Key& key) {
  const auto it = entries_.find(name);
  // An entry with another key stays unseen, so Save drops it unless Put replaces it first.
  if (it == entries_.end() || !(it->second.key == key)) return nullptr;
  it->second.seen = true;
  // Points into the map: later insertions leave it valid, but a Put under the same name overwrites
  // the report behind it.
  return &it->second.report;
}

void Cache::Put(const std::string& name, const Key& key, const spool_check::FileReport& report) {
  Entry& entry = entries_[name];
  entry.key = key;
  entry.report = report;
  entry.seen = true;
  changed_ = true;
}

bool Cache::Save(std::string* fault) {
  Json::Value files(Json::objectValue);
  // Runs before changed_ is tested, since it may set it: with a, b and c loaded and only a and b
  // found, c is left out and the file is rewritten; with all three found, nothing is written.
  for (const auto& [name, entry] : entries_) {
    if (entry.seen) {
      files[name] = EntryValue(entry.key, entry.report);
    } else {
      changed_ = true;  // a file shipped since: forgotten
    }
  }
  if (!changed_) return true;
  Json::Value root(Json::objectValue);
  root["version"] = kVersion;
  root["files"] = std::move(files);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  try {
    drk_file::ReplaceAttrs attrs;
    attrs.mode = 0600;
    drk_file::Replace(path_, Json::writeString(writer, root) + "\n", attrs);
  } catch (const std::exception& e) {
    *fault = e.what();
    // changed_ stays true, so a later Save tries again.
    return false;
  }
  changed_ = false;
  return true;
}

}  // namespace verdict_cache
