// Small XML documents: elements with text, rendered as well-formed UTF-8 XML.
#pragma once

#include <memory>
#include <string>

namespace drk_xml {

struct Element;

// A handle to one element of a document. Copies refer to the same element.
class XmlNode {
 public:
  // Appends a child element `name` holding `text`, and answers it. Throws drk_err::Error when
  // `name` is no valid XML name. `text` may hold any bytes: markup characters are escaped,
  // and bytes that XML cannot carry (invalid UTF-8, control characters) become U+FFFD.
  XmlNode AppendChild(const std::string& name, const std::string& text = std::string());

 private:
  friend class Xml;
  explicit XmlNode(std::shared_ptr<Element> element) : element_(std::move(element)) {}
  std::shared_ptr<Element> element_;
};

// A document with a root element named "doc". Copies share the same document.
class Xml {
 public:
  Xml();
  XmlNode GetRoot();
  // The document's text: an XML declaration and the root element. With `indent` true every
  // element starts a line of its own, indented by depth; with false the elements follow each
  // other on one line. Either way the text ends with a newline.
  std::string Str(bool indent) const;

 private:
  std::shared_ptr<Element> root_;
};

}  // namespace drk_xml
