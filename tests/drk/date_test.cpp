#include "drk/date.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace {

class DateTest : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(DateTest, TextReadsBackAsTheSameMomentInAnyZone) {
  // Moments on both sides of summer-time changes in New York and Berlin, one long ago, and
  // two from before the zones had offsets in whole minutes (local mean time: Kolkata +05:53:28
  // in 1026, Berlin +00:53:28 and New York -04:56:02 in 1800).
  const int64_t moments_ms[] = {1710054000123, 1710050399999, 1730613600500, 1711846800000,
                                -86400000LL * 365 * 30 + 7, -29759048570000, -5364662400000,
                                // The first and the last moments that read: in most zones their
                                // local year is 0-1 or 10000, which four digits cannot hold.
                                -62167219200000, 253402300799999};
  const char* zones[] = {"UTC", "America/New_York", "Asia/Kolkata", "Europe/Berlin",
                         "Pacific/Chatham"};
  for (int64_t ms : moments_ms) {
    for (const char* writer_zone : zones) {
      SetZone(writer_zone);
      drk_date::DateTime moment("1970-01-01 00:00:00 +0000");
      moment.AddSeconds(static_cast<long>(ms / 1000));
      const std::string text = moment.AsDateTime();
      for (const char* reader_zone : zones) {
        SetZone(reader_zone);
        const drk_date::DateTime read(text);
        EXPECT_EQ(read.Milliseconds(), moment.Milliseconds()) << text << " read in " << reader_zone;
      }
    }
  }
}

TEST_F(DateTest, RendersLocalTimeWithOffsetAndMilliseconds) {
  SetZone("Asia/Kolkata");
  const drk_date::DateTime t("2026-12-22 13:31:10.123 +0000");
  EXPECT_EQ(t.AsDateTime(), "2026-12-22 19:01:10.123 +0530");
  EXPECT_EQ(static_cast<long>(t), 1797946270L);
  SetZone("America/New_York");
  EXPECT_EQ(t.AsDateTime(), "2026-12-22 08:31:10.123 -0500");
}

TEST_F(DateTest, UnreadableTextGivesTheEpoch) {
  for (const char* bad : {"", "garbage", "2026-12-22 13:31:10", "2026-12-22 13:31:10 0000",
                          "2026-13-01 00:00:00 +0000", "2026-02-29 00:00:00 +0000",
                          "2026-12-22 24:00:00 +0000", "2026-12-22 13:31:10. +0000",
                          "2026-12-22 13:31:10 +0000 trailing", " 2026-12-22 13:31:10 +0000",
                          // moments outside the years 0000 to 9999 in UTC
                          "0000-01-01 00:00:00 +0001", "9999-12-31 23:59:59 -0100"}) {
    EXPECT_EQ(drk_date::DateTime(bad).Milliseconds(), 0) << "'" << bad << "'";
  }
  EXPECT_EQ(drk_date::DateTime("2024-02-29 00:00:00 Z").Milliseconds(), 1709164800000);
  EXPECT_EQ(drk_date::DateTime("2024-02-29 05:30:00.5 +05:30").Milliseconds(), 1709164800500);
}

TEST_F(DateTest, ShiftCompareAndSeconds) {
  const drk_date::DateTime header("2026-12-22 12:00:00.000 +0000");
  drk_date::DateTime threshold("2026-12-22 12:01:00.000 +0000");
  threshold.AddSeconds(-60);
  EXPECT_FALSE(header > threshold);  // equal: not later
  threshold.AddSeconds(-1);
  EXPECT_TRUE(header > threshold);
  EXPECT_EQ(static_cast<long>(drk_date::DateTime("1969-12-31 23:59:59.500 +0000")), -1L);
}

}  // namespace
