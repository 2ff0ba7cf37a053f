// The column rules' judges for the tools (metric_reader, never in the plug-in): the verdict on
// a value for a column (metric/column_rules.h) with what goes with it, the value to send for a
// time in another form and the reason that names the field, the value and the type. They read
// and build values with jsoncpp, whose every symbol a plug-in imports would be bound on every
// CGI request; the plug-in asks metric_columns::Takes instead, which gives the same verdict.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

#include "metric/column_rules.h"

namespace metric_columns {

// The verdict on one value for one column.
struct Judgement {
  enum Verdict {
    kAsSent,      // the server stores the value as it is
    kNormalised,  // send `value` instead: the server stores it as the time that was meant
    kRefused,     // the server refuses it or stores another value: `reason`
  };
  Verdict verdict = kAsSent;
  Json::Value value;   // kNormalised: the value to send
  std::string reason;  // kRefused: `"<field>": <value, cut short> <why> (<type>)`
};

// Judges `value` of the member `field` for a column of type `type`.
Judgement Judge(const std::string& field, const ColumnType& type, const Json::Value& value);

// The same verdict for a value given as its JSON text (`text`, one well-formed JSON value as
// it stands in a line): the common cases (a string for a string column, a plain number for a
// number column, integer seconds or "YYYY-MM-DD hh:mm:ss" for a DateTime) read off the bytes,
// the others parsed and judged as above; a quoted number, time or UUID with an escape is
// refused (the server reads those bytes as they are). Text that is no JSON value is refused,
// unless a quick way takes it (a string's escapes are not checked for a string column).
// For a well-formed value, refused exactly when Takes(type, text) is false.
Judgement JudgeText(const std::string& field, const ColumnType& type, std::string_view text);

}  // namespace metric_columns
