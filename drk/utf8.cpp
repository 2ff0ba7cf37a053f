#include "drk/utf8.h"

namespace drk_utf8 {

size_t Decode(const unsigned char* s, size_t n, char32_t* out) {
  size_t len;
  char32_t cp;
  if (s[0] < 0x80) {
    *out = s[0];
    return 1;
  } else if ((s[0] & 0xE0) == 0xC0) {
    len = 2;
    cp = s[0] & 0x1F;
  } else if ((s[0] & 0xF0) == 0xE0) {
    len = 3;
    cp = s[0] & 0x0F;
  } else if ((s[0] & 0xF8) == 0xF0) {
    len = 4;
    cp = s[0] & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

namespace {

// The well-formed sequences, as Unicode's table 3-7 lists them: a lead byte gives the length
// and the range of the second byte; every later byte is 80..BF. The narrower second-byte
// ranges exclude overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
// Answers the length of the well-formed sequence at `s`, or, when there is none, 0 with
// `*subpart` set to the length of its maximal subpart (at least 1).
size_t WellFormed(const unsigned char* s, size_t n, size_t* subpart) {
  const unsigned char lead = s[0];
  *subpart = 1;
  if (lead < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;  // 80..C1 and F5..FF never start a sequence
  }
  size_t i = 1;
  for (; i < len && i < n; ++i) {
    const unsigned char b = s[i];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (i == len) return len;
  *subpart = i;
  return 0;
}

}  // namespace

size_t Repair(std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t at = 0, subpart = 0, count = 0;
  // Most bodies are valid: find the first fault before copying anything.
  while (at < n) {
    const size_t len = WellFormed(s + at, n - at, &subpart);
    if (len == 0) break;
    at += len;
  }
  if (at == n) return 0;
  std::string repaired(text, 0, at);
  repaired.reserve(n + 8);
  while (at < n) {
    const size_t len = WellFormed(s + at, n - at, &subpart);
    if (len > 0) {
      repaired.append(text, at, len);
      at += len;
    } else {
      repaired += kReplacement;
      at += subpart;
      ++count;
    }
  }
  text.swap(repaired);
  return count;
}

}  // namespace drk_utf8
