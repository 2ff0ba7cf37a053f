// Reading spool files back: what the operator tool's check reports, and what the request
// fuzzer asserts after every run. A sound spool file is a header line
// "#METRIC_HEADER:<date>" followed by whole lines, each one compact JSON object with "ip".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace spool_check {

// What is wrong with a spool file, as a kind that its readers act on (the survey lets a live
// file's torn last line pass and dates its missing header); the words say it to a person.
enum class Fault {
  kEmptyFile,   // no byte at all, so no header line
  kNoHeader,    // the first line is no header line
  kHeaderDate,  // the header's date cannot be read
  kTornLine,    // the last line has no newline
  kBadLine,     // a line that is no stored metric (MetricLineFault says why)
};

// One fault found in a spool file.
struct Problem {
  size_t line_no = 0;  // counted from 1; 0 for the file as a whole
  Fault kind = Fault::kBadLine;
  std::string what;
};

// What one spool file holds.
struct FileReport {
  bool has_header = false;
  std::string header_date;  // the header's date text, trimmed; empty without a header
  bool header_date_readable = false;
  size_t metrics = 0;  // lines that are whole JSON objects with "ip"
  std::vector<Problem> problems;
  bool Sound() const { return problems.empty(); }
};

// Why `line` is not one stored metric; empty when it is one: a JSON object and nothing
// else on the line, with a string member "ip".
std::string MetricLineFault(const std::string& line);

// Reads the text of a spool file. The plug-in never leaves an empty one: it creates a spool
// file together with its header.
FileReport CheckText(const std::string& text);

}  // namespace spool_check
