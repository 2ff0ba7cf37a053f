// A JSON object's top-level members read off its bytes, without a tree and without a library
// call: what the shipper asks of every spool line (tools/ship_table.h) and the schema at the
// endpoint of every stored line (metric/schema.h). The scan finds where each value ends; it
// does not check what lies inside a value (a nested value's well-formedness is the store's
// business, or the column rules', for a member they judge). White space is ClickHouse's: the
// JSON four and form feed and vertical tab, which its JSONEachRow reader skips as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace json_scan {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at s[i] (a string, a number, a literal, an array or an
// object), or npos when the text ends first.
inline size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') {
    // The next quote not escaped. Eight bytes at a time up to the first quote or backslash
    // (short strings are the rule: faster than a memchr call each), then byte by byte.
    ++i;
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      const uint64_t quotes = word ^ (kOnes * '"'), slashes = word ^ (kOnes * '\\');
      if (((quotes - kOnes) & ~quotes & kHighs) | ((slashes - kOnes) & ~slashes & kHighs)) break;
      i += 8;
    }
    for (; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = ValueEnd(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) {
    ++i;
  }
  return i;
}

// The end of the string token that starts at s[i] (a quote), and whether it has escapes; npos
// when the text ends first.
inline size_t StringEnd(std::string_view s, size_t i, bool* escaped) {
  *escaped = false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      *escaped = true;
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Calls `member(key, key_escaped, value)` for each member of the JSON object `s` (top level
// only: the key's text between its quotes, the value's text), in order, while it answers true;
// `*count` gets how many members there are and `*close` where the closing brace is. False when
// `s` is no object (not one at its start, or cut short before its closing brace), or `member`
// said stop. What follows the closing brace is not looked at.
template <typename Member>
bool ForEachMember(std::string_view s, Member&& member, size_t* count, size_t* close) {
  *count = 0;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    *close = i;
    return true;
  }
  while (true) {
    if (i >= s.size() || s[i] != '"') return false;
    bool escaped = false;
    const size_t key_end = StringEnd(s, i, &escaped);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = s.substr(i + 1, key_end - i - 2);
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    const size_t value_end = ValueEnd(s, i);
    if (value_end == std::string_view::npos || value_end == i) return false;
    ++*count;
    if (!member(key, escaped, s.substr(i, value_end - i))) return false;
    i = SkipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') {
      i = SkipSpace(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') {
      *close = i;
      return true;
    }
    return false;
  }
}

}  // namespace json_scan
