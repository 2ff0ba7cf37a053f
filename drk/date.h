// Dates and times, to the millisecond.
#pragma once

#include <cstdint>
#include <string>

namespace drk_date {

class AccurateDateTime {
 public:
  // The current time.
  AccurateDateTime();
  // The moment that `text` names, in the form that AsDateTime writes: "YYYY-MM-DD
  // HH:MM:SS[.fraction] +hhmm" (also "+hh:mm" or "Z" for the offset). Any other text, an
  // impossible date or a missing offset, gives the epoch, the oldest date there is to read.
  explicit AccurateDateTime(const std::string& text);

  // One line such as "2026-12-22 13:31:10.123 +0100": local time with its numeric UTC offset,
  // so the text reads back as the same moment in a process of any time zone.
  std::string AsDateTime() const;

  // Moves this date by `seconds` (negative: into the past).
  AccurateDateTime& AddSeconds(long seconds);

  // Whole seconds since the epoch, rounded down.
  operator long() const;

  int64_t Milliseconds() const { return ms_; }

 private:
  int64_t ms_;
};

class DateTime : public AccurateDateTime {
 public:
  using AccurateDateTime::AccurateDateTime;
  DateTime() = default;
};

// True when `a` is later than `b`.
bool operator>(const AccurateDateTime& a, const AccurateDateTime& b);

}  // namespace drk_date
