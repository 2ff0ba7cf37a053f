// The metric-collecting CGI plug-in: one request per process. It authorizes the caller,
// reads one JSON object from the POST body, adds the caller's address as "ip" and appends
// it as one compact line to the spool file "var/qevdrk_metric/metric.tmp", which is moved
// aside as "metric_<seconds>" once it is too large or too old, for shippers to take.

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "drk/date.h"
#include "drk/env.h"
#include "drk/err.h"
#include "drk/file.h"
#include "drk/lock.h"
#include "drk/log.h"
#include "drk/str.h"
#include "drk/stream.h"
#include "drk/xml.h"
#include "metric/metric_cgi.h"
#include "metric/payload_cgi.h"

namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

constexpr char kProduct[] = "qevdrk";
constexpr char kSpoolDir[] = "var/qevdrk_metric";
constexpr char kSpoolFile[] = "metric.tmp";
constexpr char kRotatedPrefix[] = "metric_";
constexpr char kHeaderPrefix[] = "#METRIC_HEADER:";
constexpr uint64_t kSizeLimit = 131072;
constexpr long kAgeLimitSeconds = 60;

// Writes all of `text` to standard output. A client that has gone away is no concern of
// the request: what was stored stays stored.
void WriteStdout(const std::string& text) { drk_file::WriteAll(STDOUT_FILENO, text); }

}  // namespace

std::string SpoolDir() { return kSpoolDir; }

std::string SpoolPath() { return drk_file::ConcatPath(kSpoolDir, kSpoolFile); }

bool MatchSize() {
  const uint64_t size = drk_file::Info(SpoolPath(), false).Size();
  const bool match = size > kSizeLimit;
  if (match) {
    DRK_DEBUG(log_module, "Rotate by size. Limit %llu, size %llu",
              static_cast<unsigned long long>(kSizeLimit), static_cast<unsigned long long>(size));
  }
  return match;
}

bool MatchDate() {
  drk_stream::InStream stream(SpoolPath(), drk_stream::kIn);
  std::string line;
  if (!drk_stream::GetLine(stream, line, '\n', true)) return false;
  if (!str::StartsWith(line, kHeaderPrefix)) return false;
  str::GetWord(line, kHeaderPrefix);
  drk_date::DateTime threshold;
  // A date text that cannot be read gives the epoch, so such a file is moved aside at once.
  const drk_date::DateTime header(str::Trim(line));
  threshold.AddSeconds(-kAgeLimitSeconds);
  const bool match = !(header > threshold);
  DRK_DEBUG(log_module, "Current '%s', metric '%s'", threshold.AsDateTime().c_str(),
            header.AsDateTime().c_str());
  if (match) {
    DRK_DEBUG(log_module, "Rotate by date. Current '%s', metric '%s'",
              threshold.AsDateTime().c_str(), header.AsDateTime().c_str());
  }
  return match;
}

// Moves the spool file aside when it is due. Runs under the spool lock (LockSpool), so no
// other process tests, moves, creates or appends to the spool file meanwhile.
bool Rotate(std::string* moved_to) {
  if (moved_to) moved_to->clear();
  const std::string path = SpoolPath();
  if (!drk_file::Exists(path)) return false;
  if (!MatchSize() && !MatchDate()) return false;
  const std::string name = kRotatedPrefix + str::Str(static_cast<long>(drk_date::DateTime()));
  const std::string target = drk_file::ConcatPath(kSpoolDir, name);
  // Never replaces a file: when the name is taken (a second rotation within the same second,
  // or a file left there) the spool file stays, takes this metric and is tested again next time.
  if (!drk_file::Move(path, target)) {
    const int err = errno;
    if (log_module.Check(4)) {
      log_module.Write(4, "Spool file '%s' not moved to '%s': %s", path.c_str(), target.c_str(),
                       std::strerror(err));
    }
    errno = err;
    return true;
  }
  if (moved_to) *moved_to = target;
  return true;
}

void LockSpool(drk_file::Lock& lock) {
  // One lock, on the spool directory, covers the whole of a save: the rotation test and move,
  // the creation of a spool file with its header, and the append. So a rotated file never
  // takes another line, no two processes rotate the same file, and every spool file starts
  // with its header. The directory is never renamed, so the lock always guards the live spool
  // file, whatever rotation does to the file itself.
  if (!drk_file::Exists(kSpoolDir)) drk_file::MkDir(kSpoolDir, nullptr);
  lock.TryLock(kSpoolDir, true);
}

void Save(const Json::Value& metric) { Save(std::vector<Json::Value>{metric}); }

void Save(const std::vector<Json::Value>& metrics) {
  if (metrics.empty()) return;
  // Rendering needs no lock; do it first to keep the locked section short.
  Json::FastWriter writer;
  std::string text;
  for (const Json::Value& metric : metrics) text += str::Trim(writer.write(metric)) + "\n";

  drk_file::Lock lock;
  LockSpool(lock);
  Rotate();

  const std::string path = SpoolPath();
  if (!drk_file::Exists(path)) {
    const std::string header = kHeaderPrefix + drk_date::DateTime().AsDateTime() + "\n";
    drk_file::Write(path, header);
  }
  drk_file::Append(path, text);
  lock.Release();

  text.pop_back();
  DRK_DEBUG(log_module, "Save metric: '%s'", text.c_str());
}

Json::Value ParseMetric(const std::string& payload) {
  Json::Value metric(Json::nullValue);
  Json::Reader reader;
  if (!reader.parse(payload, metric, true)) {
    DRK_DEBUG(log_module, "Metric in param not found. Try next param. Value %s", payload.c_str());
    // What the parser built before it stopped is a fragment of the body: never store it.
    return Json::Value(Json::nullValue);
  }
  return metric;
}

void AddFields(Json::Value& metric) { metric["ip"] = Json::Value(drk_env::GetEnv("REMOTE_ADDR")); }

void WriteOuotput() {
  Json::Value status(Json::nullValue);
  status["status"] = "success";
  Json::FastWriter writer;
  WriteStdout("Content-Type: application/json\n\n" + writer.write(status));
}

int SaveMetric(qev_payload_cgi::PayloadCgi& cgi) {
  DRK_DEBUG(log_module, "CGI started");
  cgi.SetDrkName(kProduct);
  cgi.Authorize(qev_cgi::Cgi::AuthInfo::kBearerToken);
  if (cgi.auth().level <= 1) throw drk_err::Error("metric_cgi", "access_denied");

  const std::string payload = cgi.GetPayload();
  DRK_DEBUG(log_module, "Raw payload %s", payload.c_str());
  Json::Value metric = ParseMetric(payload);
  if (!metric.empty()) {
    AddFields(metric);
    Save(metric);
  }
  WriteOuotput();
  DRK_DEBUG(log_module, "CGI ended");
  return 0;
}

extern "C" __attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  (void)argc;
  drk_log::Init("metric_cgi", 9);
  const std::string program = str::Str(str::u16string(argv && argv[0] ? argv[0] : ""));
  qev_payload_cgi::PayloadCgi cgi(program, kProduct);
  int result = 0;
  try {
    result = SaveMetric(cgi);
  } catch (const std::exception& e) {
    static const drk_log::Module cgi_log("cgi", kProduct);
    drk_xml::Xml doc;
    const std::string message = e.what();
    doc.GetRoot().AppendChild("error", message);
    if (cgi_log.Check(3)) cgi_log.Write(3, "%s", message.c_str());
    WriteStdout("Content-Type: text/xml\n\n" + doc.Str(false));
  }
  return result;
}
