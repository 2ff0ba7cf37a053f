#include "metric/fast_lines.h"

#include <json/writer.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>

namespace metric_fast {
namespace {

// Deeper than this the metric is left to jsoncpp, whose reader stops at 1000 levels: the
// rendering below recurses once a level, and never this deep.
constexpr int kMaxDepth = 200;

// Objects of up to this many members are sorted by insertion.
constexpr size_t kInsertionSortMembers = 32;

// One value of a metric's tree, the tree kept flat in the order of the text: a container's
// elements or members follow it, up to `end`.
struct Node {
  enum Kind : uint8_t { kNull, kFalse, kTrue, kString, kInt, kUint, kDouble, kArray, kObject };
  Kind kind = kNull;
  const char* key = nullptr;  // a member's key, in the text read in place
  size_t key_length = 0;
  const char* text = nullptr;  // a string's
  size_t length = 0;
  size_t end = 0;  // a container's: the index past its last value
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the flat tree from the reader's events, counting the values against the budget (as
// the plug-in's scan counts them: objects, arrays and scalars, keys none), and stops at
// whatever jsoncpp might read otherwise. The reader works in place in the text (no stack of
// its own to copy strings to), so its strings point into the text. A double is
// read again from its own text with std::from_chars, correctly rounded as jsoncpp's stream
// extraction (strtod in the C locale) reads it, whatever RapidJSON's conversion makes of it.
class Builder {
 public:
  Builder(std::vector<Node>& nodes, std::vector<size_t>& open,
          const rapidjson::InsituStringStream& stream, const char* text, int64_t budget)
      : nodes_(nodes), open_(open), stream_(stream), text_(text), budget_(budget) {}

  bool Null() { return Add(Node::kNull) != nullptr; }
  bool Bool(bool b) { return Add(b ? Node::kTrue : Node::kFalse) != nullptr; }
  bool Int(int i) { return Int64(i); }
  bool Int64(int64_t i) {
    Node* n = Add(Node::kInt);
    if (n != nullptr) n->i = i;
    return n != nullptr;
  }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Uint64(uint64_t u) {
    Node* n = Add(Node::kUint);
    if (n != nullptr) n->u = u;
    return n != nullptr;
  }
  bool Double(double) {
    // The reader works on a copy of the stream within a number, so the stream still stands
    // at its first character; were it past the number, the number's text would run back
    // from it instead. Reading in place changes a string's bytes only, never a number's.
    const char* begin = stream_.src_;
    const char* end = begin;
    while (IsNumberChar(*end)) ++end;
    if (end == begin) {
      while (begin > text_ && IsNumberChar(begin[-1])) --begin;
    }
    double d = 0;
    const std::from_chars_result read = std::from_chars(begin, end, d);
    // Zero, subnormal and out-of-range results are where the conversions' handling of a
    // range error may part: left to jsoncpp.
    if (read.ec != std::errc() || read.ptr != end || !std::isnormal(d)) return false;
    Node* n = Add(Node::kDouble);
    if (n != nullptr) n->d = d;
    return n != nullptr;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    if (std::memchr(s, '\0', length) != nullptr) return false;
    Node* n = Add(Node::kString);
    if (n != nullptr) {
      n->text = s;
      n->length = length;
    }
    return n != nullptr;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (std::memchr(s, '\0', length) != nullptr) return false;
    key_ = s;
    key_length_ = length;
    return true;
  }
  bool StartObject() { return Open(Node::kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Node::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  Node* Add(Node::Kind kind) {
    if (++values_ > budget_) return nullptr;
    nodes_.emplace_back();
    Node& n = nodes_.back();
    n.kind = kind;
    n.key = key_;
    n.key_length = key_length_;
    key_ = nullptr;
    key_length_ = 0;
    return &n;
  }
  bool Open(Node::Kind kind) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth) || Add(kind) == nullptr) return false;
    open_.push_back(nodes_.size() - 1);
    return true;
  }
  bool Close() {
    nodes_[open_.back()].end = nodes_.size();
    open_.pop_back();
    return true;
  }

  std::vector<Node>& nodes_;
  std::vector<size_t>& open_;
  const rapidjson::InsituStringStream& stream_;
  const char* text_;
  int64_t budget_;
  int64_t values_ = 0;
  const char* key_ = nullptr;
  size_t key_length_ = 0;
};

// jsoncpp's order of an object's keys (Value::CZString's operator<): byte-wise over the
// shorter length, then the shorter first.
bool KeyLess(const char* a, size_t an, const char* b, size_t bn) {
  const int c = std::memcmp(a, b, std::min(an, bn));
  return c < 0 || (c == 0 && an < bn);
}

// Writes a flat tree as jsoncpp's FastWriter writes the value jsoncpp's reader makes of the
// same text, the metric's own object with the caller's "ip".
class Renderer {
 public:
  Renderer(const std::vector<Node>& nodes, std::string_view ip_member, std::string* out)
      : nodes_(nodes), ip_member_(ip_member), out_(*out) {}

  // Appends the value at `index`, at `depth` (0: a metric's own object).
  void Write(size_t index, size_t depth) {
    const Node& n = nodes_[index];
    switch (n.kind) {
      case Node::kNull:
        out_ += "null";
        break;
      case Node::kFalse:
        out_ += "false";
        break;
      case Node::kTrue:
        out_ += "true";
        break;
      case Node::kString:
        Quoted(n.text, n.length);
        break;
      case Node::kInt:
        Integer(n.i);
        break;
      case Node::kUint:
        Integer(n.u);
        break;
      case Node::kDouble:
        Double(n.d);
        break;
      case Node::kArray:
        out_ += '[';
        for (size_t c = index + 1; c < n.end; c = Next(c)) {
          if (c != index + 1) out_ += ',';
          Write(c, depth + 1);
        }
        out_ += ']';
        break;
      case Node::kObject:
        Object(index, depth);
        break;
    }
  }

 private:
  size_t Next(size_t index) const {
    const Node& n = nodes_[index];
    return n.kind == Node::kArray || n.kind == Node::kObject ? n.end : index + 1;
  }

  void Object(size_t index, size_t depth) {
    if (sorted_.size() <= depth) sorted_.resize(depth + 1);
    std::vector<size_t>& members = sorted_[depth];
    members.clear();
    for (size_t c = index + 1; c < nodes_[index].end; c = Next(c)) members.push_back(c);
    const auto less = [this](size_t a, size_t b) {
      return KeyLess(nodes_[a].key, nodes_[a].key_length, nodes_[b].key, nodes_[b].key_length);
    };
    // Stable: of a key given more than once, the last is the one jsoncpp's reader keeps. A
    // metric's few members are sorted by insertion, which needs no buffer; std::stable_sort
    // asks for one every call.
    if (members.size() <= kInsertionSortMembers) {
      for (size_t i = 1; i < members.size(); ++i) {
        const size_t m = members[i];
        size_t j = i;
        for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
        members[j] = m;
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
    constexpr char kIp[] = "ip";
    bool ip_due = depth == 0;  // a metric's own object gets the caller's "ip"
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && !less(members[i], members[i + 1])) continue;  // a later wins
      const Node& m = nodes_[members[i]];
      if (ip_due) {
        if (m.key_length == 2 && std::memcmp(m.key, kIp, 2) == 0) continue;  // replaced
        if (KeyLess(kIp, 2, m.key, m.key_length)) {
          Separate(&first);
          out_ += ip_member_;
          ip_due = false;
        }
      }
      Separate(&first);
      Quoted(m.key, m.key_length);
      out_ += ':';
      Write(members[i], depth + 1);
    }
    if (ip_due) {
      Separate(&first);
      out_ += ip_member_;
    }
    if (first) out_ += '{';  // an empty object within a metric
    out_ += '}';
  }

  void Separate(bool* first) {
    out_ += *first ? '{' : ',';
    *first = false;
  }

  // A string as jsoncpp writes it: printable ASCII as it is; anything else by jsoncpp's own
  // quoting, which escapes it as its writer does.
  void Quoted(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
        out_ += Json::valueToQuotedString(std::string(s, n).c_str());
        return;
      }
    }
    out_ += '"';
    out_.append(s, n);
    out_ += '"';
  }

  template <typename T>
  void Integer(T value) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, written.ptr);
  }

  // A finite double as jsoncpp's `valueToString(double)` writes it: printf's "%.17g" (which
  // std::to_chars with the general format and that precision is defined to match, in the C
  // locale jsoncpp's own output is fixed to), then ".0" when the result holds neither a point
  // nor an exponent. Without printf's formatting machinery, the dearest step of a metric's
  // line.
  void Double(double value) {
    char digits[40];
    const std::to_chars_result written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17);
    const std::string_view text(digits, static_cast<size_t>(written.ptr - digits));
    out_.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  const std::vector<Node>& nodes_;
  std::string_view ip_member_;
  std::string& out_;
  // Each depth's members, reused; a deque, whose growth leaves the outer levels' in place.
  std::deque<std::vector<size_t>> sorted_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipBlank(const std::string& text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// Reads and renders the metrics of a body, one object at a time in one flat tree.
class Body {
 public:
  Body(std::string& text, std::string_view ip_member, int64_t budget, std::string* out,
       Lines* lines)
      : text_(text),
        budget_(budget),
        out_(*out),
        lines_(*lines),
        renderer_(nodes_, ip_member, out) {
    nodes_.reserve(64);
  }

  // Reads the object at `*at` ('{') and renders it as item `number` unless it is empty;
  // `*at` moves past it. Answers false to decline, or for an empty object unless `empty_ok`.
  bool Item(size_t* at, size_t number, bool empty_ok, bool* empty) {
    if (*at >= text_.size() || text_[*at] != '{') return false;
    nodes_.clear();
    open_.clear();
    rapidjson::InsituStringStream stream(&text_[*at]);
    Builder builder(nodes_, open_, stream, text_.data(), budget_);
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag;
    if (reader_.Parse<kFlags>(stream, builder).IsError()) return false;
    *at += stream.Tell();
    *empty = nodes_[0].end == 1;
    if (*empty) return empty_ok;
    renderer_.Write(0, 0);
    out_ += '\n';
    lines_.ends.push_back(out_.size());
    lines_.numbers.push_back(number);
    return true;
  }

 private:
  std::string& text_;  // read in place: past each item, as it came
  int64_t budget_;
  std::vector<Node> nodes_;
  std::vector<size_t> open_;
  rapidjson::Reader reader_;
  std::string& out_;
  Lines& lines_;
  Renderer renderer_;
};

}  // namespace

bool Render(std::string* in_place, size_t start, std::string_view ip_member, int64_t budget,
            std::string* out, Lines* lines) {
  lines->ends.clear();
  lines->numbers.clear();
  std::string& text = *in_place;
  Body body(text, ip_member, budget, out, lines);
  size_t at = start;
  bool empty = false;
  if (at < text.size() && text[at] == '[') {
    // An array of objects: its elements, numbered from 1.
    at = SkipBlank(text, at + 1);
    for (size_t number = 1;; ++number) {
      if (!body.Item(&at, number, false, &empty)) return false;
      at = SkipBlank(text, at);
      if (at >= text.size()) return false;
      if (text[at] == ']') break;
      if (text[at] != ',') return false;
      at = SkipBlank(text, at + 1);
    }
    return SkipBlank(text, at + 1) == text.size();
  }
  // One object, or a run of them.
  if (!body.Item(&at, 0, true, &empty)) return false;
  at = SkipBlank(text, at);
  if (at == text.size()) return true;
  if (empty) return false;  // an empty first item of a run is refused
  lines->numbers[0] = 1;
  for (size_t number = 2; at < text.size(); ++number) {
    if (!body.Item(&at, number, false, &empty)) return false;
    at = SkipBlank(text, at);
  }
  return true;
}

}  // namespace metric_fast
