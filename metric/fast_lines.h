// The common shape of a body rendered straight to its stored lines, without jsoncpp's tree:
// RapidJSON reads each metric into a pooled tree, and the line is written as jsoncpp's
// FastWriter writes that metric with its "ip" set, byte for byte. Whatever the two libraries
// might read or write apart is declined, and the caller takes the body through jsoncpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metric_fast {

// Where the lines of a body that rendered lie in the text they were appended to: item i ends
// at ends[i] and is numbered numbers[i] (0 for a body of one metric, else from 1).
struct Lines {
  std::vector<size_t> ends;
  std::vector<size_t> numbers;
};

// Renders the metrics of `*text` (repaired UTF-8, its first JSON text starting at `start`) when
// the body is one object, one array of objects or a run of objects (NDJSON), every one of them
// valid, within `budget` values and not empty (but for a lone {}, which stores nothing), with
// white space only between the texts, appending the lines to `*out`, each with its newline.
// `ip_member` is the rendered "ip" member ("ip":"...") each metric gets in place of its own.
// The reader works in `*text` itself: its strings' bytes are left changed. Answers false, with
// `*text`, `*out` and `*lines` in no defined state, for every other body and whenever the
// reading or the rendering might not be jsoncpp's: comments, a NUL in a string, a number whose
// double is zero, subnormal or out of range, nesting deeper than 200 levels.
bool Render(std::string* text, size_t start, std::string_view ip_member, int64_t budget,
            std::string* out, Lines* lines);

}  // namespace metric_fast
