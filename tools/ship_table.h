// The table a ClickHouse URL inserts into, as the shipper knows it: the table's name from the
// URL's INSERT query, its columns from DESCRIBE TABLE, and what becomes of a spool line before
// it is sent: for the table's columns only, times normalised and values checked by the column
// rules (metric/column_rules.h), an "id" added when the table has one and the line none, a
// "time" added when the table has one without a default and the line none. Everything else in
// the line stays as it is, byte for byte. See docs/shipping.md ("The table's columns").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metric/column_judge.h"
#include "tools/ship_parts.h"

namespace spool_ship {

// The table of a ClickHouse URL: the name after INSERT INTO in its "query" parameter (as
// written: "db.table", quotes and all), or "" when the URL has no such query (a store that is
// not ClickHouse, or a query the shipper cannot read).
std::string InsertTable(const std::string& url);

// The URL without its "query" parameter, for a query sent as the request's body.
std::string WithoutQuery(const std::string& url);

// The query that says whether the server fills omitted members with their DEFAULT, and its
// answer's reading: true when it does (a row whose value is "1").
inline constexpr char kDefaultsQuery[] =
    "SELECT value FROM system.settings WHERE name = 'input_format_defaults_for_omitted_fields' "
    "FORMAT JSONEachRow";
bool DefaultsFilled(const std::string& answer);

// The ClickHouse codes whose answer says that the table is not as the shipper read it: an
// unknown column, table or database, a type mismatch. The shipper reads the columns again.
bool SaysTableChanged(long code);

struct Column {
  metric_columns::ColumnType type;
  bool has_default = false;  // DEFAULT (a MATERIALIZED or ALIAS column is no input: left out)
};

class TableColumns {
 public:
  // Reads DESCRIBE TABLE's answer in JSONEachRow (one object a line with "name", "type",
  // "default_type"). False with `*fault` set for an answer that is no such list.
  bool Parse(const std::string& answer, std::string* fault);

  // Whether the server fills a member a row lacks with its column's DEFAULT: JSONEachRow does
  // only with input_format_defaults_for_omitted_fields (from 19.x); ClickHouse 18.16 and a
  // server where the setting is 0 fill the type's zero, "0000-00-00 00:00:00" for a time. A
  // table read from such a server keeps no column's default (Column::has_default false).
  void DefaultsNotFilled();

  size_t Count() const { return columns_.size(); }
  const Column* Find(std::string_view name) const;

 private:
  // A line's every member is looked up: an open-addressed table of the names' lengths and
  // first eight bytes, so that most keys that are no column cost one comparison of a word.
  struct Slot {
    uint64_t prefix = 0;
    uint32_t length = 0;
    uint32_t index = 0;  // into columns_, plus one; 0: an empty slot
  };
  static inline uint64_t Prefix(std::string_view name);
  // The columns in the table's order, and the table of slots (a power of two, at least twice
  // as many as the columns).
  std::vector<std::pair<std::string, Column>> columns_;
  std::vector<Slot> slots_;
};

// What is known of a line besides its bytes.
struct LineFacts {
  std::string id_seed;         // the file's identity: with the line number, the id's digest
  size_t line_number = 0;      // the line's number in its file
  int64_t header_seconds = 0;  // the file's header date, seconds since the epoch
};

struct PreparedLine {
  enum Verdict { kAsSent, kChanged, kRefused };
  Verdict verdict = kAsSent;
  std::string line;    // kChanged: the line to send, with its newline
  std::string reason;  // kRefused: the column rules' reason
};

// Prepares `line` (one spool line, its newline included or not) for `table`. A line that is no
// JSON object, or holds more than one, is refused (JSONEachRow can make no row of it, and the
// server would refuse its whole part); white space, and one ',' or ';' before or after the
// object, which the server's reader skips, are not held against it.
PreparedLine PrepareLine(const TableColumns& table, std::string_view line, const LineFacts& facts);

// A file's lines prepared for the table.
struct PreparedFile {
  bool changed = false;  // some line changed: `text` is every line as it is to be sent
  std::string text;
  std::vector<std::pair<size_t, std::string>> refused;  // (line index, reason), in order
};

// Prepares every line of `lines` with PrepareLine; line i is line `first_number` + i of its
// file (facts.line_number is set for each). A large file is prepared by several threads at
// once, each on its own run of lines.
PreparedFile PrepareLines(const TableColumns& table, const FileLines& lines, LineFacts facts,
                          size_t first_number);

// The id of the line `line_number` of the file of `seed`: a UUID's form of their SHA-256.
std::string DerivedId(const std::string& seed, size_t line_number);

}  // namespace spool_ship
