/*
 * Parses, trims and splits byte strings, and converts between UTF-8 and UTF-16. Bad numbers throw
 * drk_err::Error, while text that is not valid UTF-8 is carried through the conversion instead of
 * refused. The u16string constructor turns each undecodable byte into a lone low surrogate, and
 * Str turns it back into that byte, so the two must change together.
 */
#include "drk/str.h"

#include <cstring>
#include <limits>

#include "drk/err.h"
#include "drk/utf8.h"

namespace str {
namespace {

constexpr char kSpace[] = " \t\n\v\f\r";

// Does not refuse surrogates: a lone 0xD800 comes out as the three bytes ED A0 80.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Takes an optional sign and decimal digits only; blanks, an empty text or a bare sign throw.
int64_t Int64(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) throw drk_err::Error("str", "not an integer: '" + text + "'");
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw drk_err::Error("str", "not an integer: '" + text + "'");
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a digit
    // 8 passes and gives INT64_MIN; a 9 makes the bound -922337203685477579 and throws.
    if (value < (kMin + digit) / 10)
      throw drk_err::Error("str", "integer out of range: '" + text + "'");
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (value == kMin) throw drk_err::Error("str", "integer out of range: '" + text + "'");
    value = -value;
  }
  return value;
}

std::string Str(long value) { return std::to_string(value); }

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare clamps the length to the text, so a text shorter than the prefix is merely unequal.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Consumes `text`: "a,b" with "," returns "a" and leaves "b". Without a delimiter the whole text
// is returned and `text` becomes empty.
std::string GetWord(std::string& text, const std::string& delim) {
  const size_t at = text.find(delim);
  std::string word;
  if (at == std::string::npos) {
    word.swap(text);
  } else {
    word = text.substr(0, at);
    text.erase(0, at + delim.size());
  }
  return word;
}

u16string::u16string(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = std::strlen(text);
  while (n > 0) {
    char32_t cp;
    size_t len = drk_utf8::Decode(s, n, &cp);
    if (len == 0) {
      // Byte 0xFF becomes 0xDCFF; the length of 1 keeps the loop moving.
      data_ += static_cast<char16_t>(0xDC00 + s[0]);  // an undecodable byte, kept as is
      len = 1;
    } else if (cp >= 0x10000) {
      data_ += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      data_ += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      data_ += static_cast<char16_t>(cp);
    }
    s += len;
    n -= len;
  }
}

std::string Str(const u16string& text) {
  const std::u16string& d = text.data();
  std::string out;
  out.reserve(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    const char16_t u = d[i];
    // Pairs are tested before lone units because a low half may lie in the byte range: U+1F480 is
    // D83D DC80.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < d.size() && d[i + 1] >= 0xDC00 &&
        d[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (d[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u - 0xDC00);  // an undecodable byte of the original
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace str
