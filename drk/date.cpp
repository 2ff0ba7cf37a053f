#include "drk/date.h"

#include <time.h>

#include <cstdio>

namespace drk_date {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `*p`.
bool Digits(const char*& p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i, ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

bool Expect(const char*& p, char c) {
  if (*p != c) return false;
  ++p;
  return true;
}

bool Parse(const std::string& text, int64_t* ms) {
  const char* p = text.c_str();
  int year, month, day, hour, minute, second;
  if (!Digits(p, 4, &year) || !Expect(p, '-') || !Digits(p, 2, &month) || !Expect(p, '-') ||
      !Digits(p, 2, &day) || !Expect(p, ' ') || !Digits(p, 2, &hour) || !Expect(p, ':') ||
      !Digits(p, 2, &minute) || !Expect(p, ':') || !Digits(p, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  int millis = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
      if (digits < 3) millis = millis * 10 + (*p - '0');
    }
    if (digits == 0) return false;
    for (; digits < 3; ++digits) millis *= 10;
  }
  if (!Expect(p, ' ')) return false;
  int offset_minutes = 0;
  if (*p == 'Z') {
    ++p;
  } else {
    const char sign = *p;
    if (sign != '+' && sign != '-') return false;
    ++p;
    int oh, om;
    if (!Digits(p, 2, &oh)) return false;
    if (*p == ':') ++p;
    if (!Digits(p, 2, &om) || oh > 23 || om > 59) return false;
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (*p != '\0' || p != text.c_str() + text.size()) return false;  // no trailing text, no NUL
  const int64_t local =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  *ms = (local - offset_minutes * 60) * 1000 + millis;
  // Only a moment of the years 0000 to 9999 in UTC can be written back in this form, four
  // digits of year: one a few hours outside (0000-01-01 00:00 +0100) reads as no date.
  static const int64_t kFirst = DaysFromCivil(0, 1, 1) * 86400 * 1000;
  static const int64_t kPastLast = DaysFromCivil(10000, 1, 1) * 86400 * 1000;
  return *ms >= kFirst && *ms < kPastLast;
}

}  // namespace

AccurateDateTime::AccurateDateTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ms_ = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

AccurateDateTime::AccurateDateTime(const std::string& text) : ms_(0) {
  int64_t ms;
  if (Parse(text, &ms)) ms_ = ms;
}

std::string AccurateDateTime::AsDateTime() const {
  const time_t seconds = static_cast<time_t>(FloorDiv(ms_, 1000));
  const int millis = static_cast<int>(ms_ - static_cast<int64_t>(seconds) * 1000);
  struct tm tm;
  // The text carries the offset in whole minutes. A zone's old local mean time has offsets
  // with seconds (Asia/Kolkata until 1854: +05:53:28), which that form cannot name: such a
  // moment is written in UTC, so that it still reads back as itself.
  // So is one whose local year has not four digits, near the ends of the years that read.
  if (!localtime_r(&seconds, &tm) || tm.tm_gmtoff % 60 != 0 || tm.tm_year + 1900 < 0 ||
      tm.tm_year + 1900 > 9999) {
    gmtime_r(&seconds, &tm);
  }
  const long off = tm.tm_gmtoff / 60;
  const long off_abs = off < 0 ? -off : off;
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999 && off_abs / 60 < 100) {
    // Every log line carries a date: written digit by digit, it costs a fraction of the
    // snprintf below, which gives the same text.
    char text[] = "YYYY-MM-DD HH:MM:SS.mmm +hhmm";
    auto put = [&text](size_t at, int value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + i] = '0' + value % 10;
    };
    put(0, year, 4);
    put(5, tm.tm_mon + 1, 2);
    put(8, tm.tm_mday, 2);
    put(11, tm.tm_hour, 2);
    put(14, tm.tm_min, 2);
    put(17, tm.tm_sec, 2);
    put(20, millis, 3);
    text[24] = off < 0 ? '-' : '+';
    put(25, static_cast<int>(off_abs / 60), 2);
    put(27, static_cast<int>(off_abs % 60), 2);
    return std::string(text, sizeof text - 1);
  }
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02ld%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                millis, off < 0 ? '-' : '+', off_abs / 60, off_abs % 60);
  return buffer;
}

AccurateDateTime& AccurateDateTime::AddSeconds(long seconds) {
  ms_ += static_cast<int64_t>(seconds) * 1000;
  return *this;
}

AccurateDateTime::operator long() const { return static_cast<long>(FloorDiv(ms_, 1000)); }

bool operator>(const AccurateDateTime& a, const AccurateDateTime& b) {
  return a.Milliseconds() > b.Milliseconds();
}

}  // namespace drk_date
