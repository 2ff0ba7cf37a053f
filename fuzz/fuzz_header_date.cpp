// The header date reader: drk_date::DateTime(text), as the rotation test reads a spool
// file's header line, and the rotation test itself on a spool file with that header.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drk/date.h"
#include "drk/str.h"
#include "fuzz/support.h"
#include "metric/spool.h"
#include "metric/spool_rotation.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The written form carries the local offset; any zone must read back the same moment.
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  fuzz::PanelRoot();
  ::mkdir("var", 0755);
  ::mkdir(metric_spool::kDir, 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const drk_date::DateTime date(text);
  if (date.Milliseconds() != 0) {
    // What reads as a moment writes as text that reads back as the same moment.
    const std::string written = date.AsDateTime();
    if (drk_date::DateTime(written).Milliseconds() != date.Milliseconds()) {
      fuzz::Fail("'" + text + "' reads as " + std::to_string(date.Milliseconds()) +
                 " ms, written as '" + written + "', which reads otherwise");
    }
  }
  if (text.find('\n') != std::string::npos) return 0;

  // The rotation test on a spool file with this header: a date that reads is due once it
  // is 60 s old or more than 60 s ahead of now, one that does not read is due at once.
  drk_date::DateTime parsed;
  if (!metric_spool::ParseHeader(metric_spool::kHeaderPrefix + text + "\n", &parsed)) {
    fuzz::Fail("a header line does not parse");
  }
  const drk_date::DateTime header(str::Trim(text));
  if (parsed.Milliseconds() != header.Milliseconds()) fuzz::Fail("the header date reads otherwise");
  drk_date::DateTime now;
  drk_date::DateTime threshold = now;
  threshold.AddSeconds(-metric_spool::kAgeLimitSeconds);
  const bool due = MatchDate(parsed, threshold) || MatchAhead(parsed, now);
  const int64_t age = now.Milliseconds() - header.Milliseconds();
  if (header.Milliseconds() == 0 && !due) fuzz::Fail("an unreadable header date is not due");
  if (age > 61000 && !due) fuzz::Fail("an old header is not due");
  if (age < -61000 && !due) fuzz::Fail("a header dated ahead is not due");
  if (age < 59000 && age > -59000 && due) fuzz::Fail("a fresh header is due");
  return 0;
}
