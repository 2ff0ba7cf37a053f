// String utilities.
#pragma once

#include <cstdint>
#include <string>

namespace str {

// Reads a signed 64-bit decimal integer: an optional '+' or '-' and at least one digit,
// nothing else (no blanks). Throws drk_err::Error for any other text or a value that does
// not fit in 64 bits.
int64_t Int64(const std::string& text);

// `value` in decimal.
std::string Str(long value);

// `text` without white space (space, \t, \n, \v, \f, \r) at either end.
std::string Trim(const std::string& text);

// True when `text` begins with `prefix`.
bool StartsWith(const std::string& text, const std::string& prefix);

// Cuts `text` through the first occurrence of `delim`: returns what stood before it and
// leaves in `text` what followed it. Without `delim` in `text`, returns all of `text` and
// leaves it empty.
std::string GetWord(std::string& text, const std::string& delim);

// The framework's 16-bit string, built from 8-bit text taken as UTF-8. The round trip
// through Str() gives back the original bytes exactly, also for bytes that are not valid
// UTF-8 (each such byte is kept as a lone low surrogate, U+DC80 to U+DCFF).
class u16string {
 public:
  explicit u16string(const char* text);
  const std::u16string& data() const { return data_; }

 private:
  std::u16string data_;
};

// The 8-bit (UTF-8) text of `text`.
std::string Str(const u16string& text);

}  // namespace str
