// The token file reader, qev_cgi::ParseTokenFile, on any text.
#include <cstdint>
#include <string>
#include <vector>

#include "drk/cgi.h"
#include "fuzz/support.h"

namespace {

std::string Hex(const std::array<uint8_t, 32>& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) hex += std::string{kHex[b >> 4], kHex[b & 15]};
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<size_t> malformed;
  const std::vector<qev_cgi::TokenLine> lines = qev_cgi::ParseTokenFile(text, &malformed);

  // Line numbers: within the file, ascending, and no line both well formed and malformed.
  size_t line_count = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    ++line_count;
    if (text.find('\n', at) == std::string::npos) break;
  }
  size_t last = 0;
  for (const qev_cgi::TokenLine& line : lines) {
    if (line.line_no <= last || line.line_no > line_count) fuzz::Fail("well-formed line numbers");
    last = line.line_no;
    for (size_t bad : malformed) {
      if (bad == line.line_no) fuzz::Fail("a line both well formed and malformed");
    }
  }
  last = 0;
  for (size_t bad : malformed) {
    if (bad <= last || bad > line_count) fuzz::Fail("malformed line numbers");
    last = bad;
  }

  // What was read, written out again in the file's form, reads back the same, line by line.
  std::string rendered;
  for (const qev_cgi::TokenLine& line : lines) {
    rendered += Hex(line.digest) + " " + std::to_string(line.level);
    if (!line.label.empty()) rendered += "\t" + line.label;
    rendered += "\n";
  }
  std::vector<size_t> again_malformed;
  const std::vector<qev_cgi::TokenLine> again = qev_cgi::ParseTokenFile(rendered, &again_malformed);
  if (!again_malformed.empty() || again.size() != lines.size()) fuzz::Fail("round trip: count");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (again[i].digest != lines[i].digest || again[i].level != lines[i].level ||
        again[i].label != lines[i].label || again[i].line_no != i + 1) {
      fuzz::Fail("round trip: line " + std::to_string(lines[i].line_no));
    }
  }
  return 0;
}
