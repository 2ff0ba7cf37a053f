// The fast reading of a body against jsoncpp's: the same body through both (ForEachLine with
// Reading::kFast and with Reading::kJsoncpp) must give the same lines with the same item
// numbers, or the same refusal with the same words, after the same lines. The input is the
// body.
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "metric/metric_cgi.h"
#include "metric/reply.h"

namespace {

struct Result {
  std::vector<std::string> lines;  // each with its item number in front
  std::string refusal;             // the refusal's kind and words; empty when none
};

Result Read(const std::string& body, Reading reading) {
  Result result;
  try {
    std::string all;
    ForEachLine(
        body, "203.0.113.9", &all,
        [&](std::string_view line, size_t item) {
          result.lines.push_back(std::to_string(item) + " " + std::string(line));
        },
        reading);
    // What the caller stores: the lines handed on, one after the other.
    result.lines.push_back("all " + all);
  } catch (const metric_reply::Failure& f) {
    result.refusal = std::to_string(static_cast<int>(f.kind())) + " " +
                     metric_reply::Words(f.kind(), f.detail(), f.more());
  } catch (const std::bad_alloc&) {
    result.refusal = "out of memory";
  }
  return result;
}

std::string Show(const Result& r) {
  std::string text;
  for (const std::string& line : r.lines) text += line;
  return text + "refusal: '" + r.refusal + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const Result fast = Read(body, Reading::kFast);
  const Result slow = Read(body, Reading::kJsoncpp);
  if (fast.lines != slow.lines || fast.refusal != slow.refusal) {
    fuzz::Fail("the fast reading differs:\n" + Show(fast) + "\njsoncpp's:\n" + Show(slow));
  }
  return 0;
}
