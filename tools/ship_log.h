// The shipper's log: one line per event on standard error, where systemd puts it in the
// journal: "<UTC time> qevdrk-spool ship[<pid>]: <message>".
#pragma once

#include <cstddef>
#include <string>

namespace spool_ship {

// Writes one log line, printf-style, with one write, so that lines of several processes
// never mix.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` fit for one log line: control characters and other bytes outside printable ASCII
// escaped, cut to `limit` bytes ("..." marks a cut).
std::string Quote(const std::string& text, size_t limit);

}  // namespace spool_ship
