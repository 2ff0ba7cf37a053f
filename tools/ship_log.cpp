/*
 * Builds each log line in fixed buffers on the stack and hands it over in one piece; Quote
 * prepares foreign text so that it cannot break such a line.
 */
#include "tools/ship_log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "drk/env.h"
#include "drk/file.h"

namespace spool_ship {

void Log(const char* format, ...) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", now.tv_nsec / 1000000);
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  char line[2200];
  // The message was cut to 2047 bytes above, which leaves room here for the stamp, the pid and the
  // newline, so a long message still ends its line.
  const int len = std::snprintf(line, sizeof line, "%s qevdrk-spool ship[%d]: %s\n", stamp,
                                static_cast<int>(drk_env::Pid()), text);
  if (len > 0) drk_file::WriteAll(2, std::string(line, std::min<size_t>(len, sizeof line - 1)));
}

std::string Quote(const std::string& text, size_t limit) {
  std::string out;
  // The limit counts escaped output and is tested between characters, so an escape is never split.
  for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    const unsigned char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '\'') {
      // Escaping the quote and the backslash keeps the text unambiguous between single quotes.
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= limit) out += "...";
  return out;
}

}  // namespace spool_ship
