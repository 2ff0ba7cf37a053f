/*
 * Runs Repair over valid, truncated, overlong and out-of-range UTF-8. Each case gives the input,
 * the expected text and the expected number of replacements. The repaired text is then repaired
 * again, which has to find nothing.
 */
#include "drk/utf8.h"

#include <gtest/gtest.h>

namespace {

constexpr char R[] = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Repair, OneReplacementPerMaximalSubpart) {
  // A start that is valid so far becomes one replacement: F0 9F 93 before "A" counts 1. A second
  // byte its lead does not allow ends the sequence at once: after ED, A0 is out of range, so ED,
  // A0 and 80 count 3. In the table's example F1 80 80, E1 80 and C2 give three before "b", then
  // 80 gives one, and 80 and BF two: 6.
  const struct {
    const char* name;
    // Strings rather than char pointers, so that the NUL case keeps all its 3 bytes.
    std::string in;
    std::string out;
    size_t count;
  } cases[] = {
      {"empty", "", "", 0},
      {"ASCII", "{\"a\":1}", "{\"a\":1}", 0},
      {"every length, valid",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       0},
      {"lead byte then ASCII: the ASCII stays",
       "\xC3"
       "A",
       std::string(R) + "A", 1},
      {"three-byte start cut short",
       "\xE2\x82"
       "A",
       std::string(R) + "A", 1},
      {"four-byte start cut short",
       "\xF0\x9F\x93"
       "A",
       std::string(R) + "A", 1},
      {"lead byte at the end", "a\xC3", std::string("a") + R, 1},
      {"lone continuation bytes, one each", "\x80\xBF", std::string(R) + R, 2},
      {"C0 and C1 never lead (overlong)", "\xC0\xAF\xC1\x81", std::string(R) + R + R + R, 4},
      {"E0 overlong: second byte below A0", "\xE0\x80\x80", std::string(R) + R + R, 3},
      {"ED: an encoded surrogate", "\xED\xA0\x80", std::string(R) + R + R, 3},
      {"F0 overlong: second byte below 90", "\xF0\x80\x80\x80", std::string(R) + R + R + R, 4},
      {"F4: past U+10FFFF", "\xF4\x90\x80\x80", std::string(R) + R + R + R, 4},
      {"F5 to FF never lead", "\xF5\xFF", std::string(R) + R, 2},
      // Unicode's own example (table 3-8): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"Unicode's table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       std::string("a") + R + R + R + "b" + R + "c" + R + R + "d", 6},
      {"valid text around a fault stays", "caf\xC3\xA9 \xFF \xF0\x9F\x93\x88",
       std::string("caf\xC3\xA9 ") + R + " \xF0\x9F\x93\x88", 1},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    // Repair edits the string in place and returns how many replacements it made.
    EXPECT_EQ(drk_utf8::Repair(text), c.count);
    EXPECT_EQ(text, c.out);
    // What comes out is valid: a second repair changes nothing.
    std::string again = text;
    EXPECT_EQ(drk_utf8::Repair(again), 0u);
    EXPECT_EQ(again, text);
  }
}

}  // namespace
