/*
 * Builds a tree of elements and renders it as text. Names are checked and text is escaped when a
 * child is appended, so rendering copies both verbatim. Elements are held by shared pointers: a
 * node handle keeps its element and the children below it alive even after the document is gone.
 */
#include "drk/xml.h"

#include <vector>

#include "drk/err.h"
#include "drk/utf8.h"

namespace drk_xml {

struct Element {
  std::string name;
  std::string text;  // escaped already
  std::vector<std::shared_ptr<Element>> children;
};

namespace {

// ASCII names only: a byte of 0x80 or above is refused, as is a digit, '-' or '.' in first place.
bool IsNameChar(unsigned char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':') return true;
  return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(static_cast<unsigned char>(name[i]), i == 0)) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence of an XML character at `s`, 0 when there is none.
size_t Utf8Length(const unsigned char* s, size_t n) {
  char32_t cp;
  const size_t len = drk_utf8::Decode(s, n, &cp);
  if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

// Works byte by byte on invalid input: a cut-off sequence such as E2 82 gives two replacement
// characters, one for each byte, unlike drk_utf8::Repair, which gives one for the pair.
std::string Escape(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  while (n > 0) {
    const unsigned char c = s[0];
    size_t len = 1;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
        out += static_cast<char>(c);
        break;
      case '\r':
        // An XML parser turns a literal carriage return into a newline; the character reference
        // survives parsing.
        out += "&#13;";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += kReplacement;
        } else if ((len = Utf8Length(s, n)) == 0) {
          out += kReplacement;
          // The failed test above set the length to 0; without this reset the loop would never
          // advance.
          len = 1;
        } else {
          out.append(reinterpret_cast<const char*>(s), len);
        }
    }
    s += len;
    n -= len;
  }
  return out;
}

// Recurses once per tree level. An element's text comes before its children, and with indenting a
// newline follows that text.
void Render(const Element& e, bool indent, int depth, std::string& out) {
  if (indent) out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "<" + e.name;
  if (e.text.empty() && e.children.empty()) {
    out += "/>";
  } else {
    out += ">" + e.text;
    if (!e.children.empty()) {
      if (indent) out += "\n";
      for (const auto& child : e.children) Render(*child, indent, depth + 1, out);
      if (indent) out.append(static_cast<size_t>(depth) * 2, ' ');
    }
    out += "</" + e.name + ">";
  }
  if (indent) out += "\n";
}

}  // namespace

XmlNode XmlNode::AppendChild(const std::string& name, const std::string& text) {
  // Checked before anything is created, so a refused name leaves the tree as it was.
  if (!ValidName(name)) throw drk_err::Error("drk_xml", "invalid element name");
  auto child = std::make_shared<Element>();
  child->name = name;
  child->text = Escape(text);
  element_->children.push_back(child);
  return XmlNode(child);
}

Xml::Xml() : root_(std::make_shared<Element>()) { root_->name = "doc"; }

XmlNode Xml::GetRoot() { return XmlNode(root_); }

std::string Xml::Str(bool indent) const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Render(*root_, indent, 0, out);
  // With indenting, Render has already ended the root's line.
  if (!indent) out += "\n";
  return out;
}

}  // namespace drk_xml
