#include "tools/spool_check.h"

#include <json/json.h>

#include <memory>

#include "drk/date.h"
#include "metric/spool_reader.h"

namespace spool_check {
namespace {

Json::CharReader& StrictReader() {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // The plug-in's parser stops at a depth of 1000; what it accepted must read back here.
    builder.settings_["stackLimit"] = 100000;
    // Members are stored once each, but a duplicate is no reason to call a metric torn.
    builder.settings_["rejectDupKeys"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

}  // namespace

std::string MetricLineFault(const std::string& line) {
  if (line.empty()) return "empty line";
  if (line.find('\r') != std::string::npos) return "carriage return in the line";
  Json::Value value;
  std::string errors;
  const char* begin = line.data();
  bool parsed = false;
  try {
    parsed = StrictReader().parse(begin, begin + line.size(), &value, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return "not a whole JSON text";
  if (!value.isObject()) return "not a JSON object";
  if (!value.isMember("ip") || !value["ip"].isString()) return "no \"ip\" string";
  return std::string();
}

FileReport CheckText(const std::string& text) {
  FileReport report;
  if (text.empty()) {
    report.problems.push_back({0, Fault::kEmptyFile, "empty file, no header line"});
    return report;
  }
  const metric_spool::HeaderLine header = metric_spool::SplitHeader(text);
  size_t line_no = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const bool torn = end == std::string::npos;
    if (torn) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    if (line_no == 1) {
      if (header.present) {
        report.has_header = true;
        report.header_date = header.date;
        // The reader gives the epoch for any text it cannot read; the epoch itself is never
        // a header the plug-in writes.
        report.header_date_readable = drk_date::DateTime(report.header_date).Milliseconds() != 0;
        if (!report.header_date_readable) {
          report.problems.push_back({1, Fault::kHeaderDate, "header date unreadable"});
        }
        if (torn) report.problems.push_back({1, Fault::kTornLine, "torn last line"});
        continue;
      }
      report.problems.push_back({0, Fault::kNoHeader, "no header line"});
    }
    if (torn) {
      report.problems.push_back({line_no, Fault::kTornLine, "torn last line"});
      continue;
    }
    const std::string fault = MetricLineFault(line);
    if (fault.empty()) {
      ++report.metrics;
    } else {
      report.problems.push_back({line_no, Fault::kBadLine, fault});
    }
  }
  return report;
}

}  // namespace spool_check
