/*
 * Checks the serialised text of small documents byte for byte, compact and indented, and that bad
 * element names are refused.
 */
#include "drk/xml.h"

#include <gtest/gtest.h>

#include "drk/err.h"

namespace {

TEST(Xml, ErrorDocumentIsWellFormedWhateverTheMessage) {
  // A raw carriage return would be read back as a newline, so it is written as &#13;. U+0001 has
  // no legal form in XML 1.0, even escaped, hence the U+FFFD.
  const struct {
    const char* message;
    const char* element;
  } cases[] = {
      {"metric_cgi: access_denied", "<error>metric_cgi: access_denied</error>"},
      {"a<b>&\"c'", "<error>a&lt;b&gt;&amp;&quot;c&apos;</error>"},
      {"line\nnext\r", "<error>line\nnext&#13;</error>"},
      {"nul\x01 bell\x7f", "<error>nul\xef\xbf\xbd bell\xef\xbf\xbd</error>"},
      {"bad \xff utf8 \xc3\xa9", "<error>bad \xef\xbf\xbd utf8 \xc3\xa9</error>"},
      {"", "<error/>"},
  };
  for (const auto& c : cases) {
    drk_xml::Xml doc;
    doc.GetRoot().AppendChild("error", c.message);
    EXPECT_EQ(doc.Str(false), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>") +
                                  c.element + "</doc>\n");
  }
}

TEST(Xml, IndentedFormAndNames) {
  drk_xml::Xml doc;
  drk_xml::XmlNode child = doc.GetRoot().AppendChild("a");
  child.AppendChild("b", "x");
  EXPECT_EQ(
      doc.Str(true),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>\n  <a>\n    <b>x</b>\n  </a>\n</doc>\n");
  // Names are not escaped like text: a leading digit or a space throws.
  EXPECT_THROW(doc.GetRoot().AppendChild("1bad"), drk_err::Error);
  EXPECT_THROW(doc.GetRoot().AppendChild("a b"), drk_err::Error);
}

}  // namespace
