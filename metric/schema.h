// The schema at the endpoint: the columns of the table the spool is shipped to, as
// `qevdrk-spool schema` wrote them into etc/qevdrk_schema.json below the panel root. When that
// file exists, each metric is checked against it with the column rules the shipper applies
// (metric/column_rules.h) before anything is stored, and one the store would refuse is
// refused at once, so that the client learns it and the reply tells the truth. The check
// never changes what is stored: a value the shipper would normalise (a time in another form)
// passes as it is. Without the file nothing is checked, and a request pays one open (CGI) or
// one stat (a long-lived worker) for it.
//
// The file, as the tool writes it (DESCRIBE TABLE's columns, in the table's order; a column's
// default only when it has one):
//   {"table":"qevdrk.metrics","columns":[
//   {"name":"id","type":"String"},
//   {"default_expression":"toDate(time)","default_type":"MATERIALIZED","name":"day","type":"Date"},
//   ...]}
// A column whose default_type is MATERIALIZED or ALIAS is never inserted (JSONEachRow skips
// such a member), so it is not checked; a member without a column is never checked (the
// shipper's URL skips it), and a column without a member gets its default.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metric/column_rules.h"

namespace metric_schema {

// The schema file, relative to the panel root.
inline constexpr char kSchemaFile[] = "etc/qevdrk_schema.json";
// The largest schema file read; a table of a thousand columns takes about 100 KiB.
inline constexpr size_t kMaxSchemaBytes = 1 << 20;

class Schema {
 public:
  // The schema of the file text `text`. Throws drk_err::Error saying what is wrong with it
  // (no JSON, no "columns" array, a column without a name or a type).
  static Schema Parse(const std::string& text);

  // Whether the metric of the stored line `line` (its compact JSON text, as it is appended to
  // the spool and as the shipper will judge it) fits: "" when every member that has a column is
  // one the column takes (metric_columns::Takes), otherwise the client's words for the first
  // one in the table's order that is not, such as "\"value\" must be a number (Float64)". A line
  // that is no JSON object has nothing to check.
  std::string Check(std::string_view line) const;

  // How many columns Check looks at: those of a type the rules know, that are inserted.
  size_t checked() const { return columns_.size(); }

 private:
  struct Column {
    std::string name;
    metric_columns::ColumnType type;
  };
  std::vector<Column> columns_;
};

// What a column of `type` takes, in the client's words, with the type: "must be a number
// (Float64)", "must be an integer from 0 to 255 (UInt8)", "must be a time or null
// (Nullable(DateTime))".
std::string Wants(const metric_columns::ColumnType& type);

// The schema of this process's panel root (the working directory) as the file is now; null
// when there is no file. A file that cannot be read or is no schema is logged (level 3) and
// checks nothing. A process that serves many requests keeps the parsed file and reads it
// again only when its stamp (drk_file::Stamp) changes, as the token file is kept; one that
// serves one request opens it once.
std::shared_ptr<const Schema> ProcessSchema();

}  // namespace metric_schema
