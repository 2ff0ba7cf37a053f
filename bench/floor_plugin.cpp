// A plug-in that loads libstdc++ and jsoncpp and parses one small document: the least any
// plug-in built on jsoncpp costs per request, the floor of the request benchmarks.
#include <json/json.h>
#include <unistd.h>

#include <string>

extern "C" __attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  Json::Value doc;
  Json::Reader reader;
  if (!reader.parse(std::string("{\"status\":\"success\"}"), doc, true)) return 1;
  Json::FastWriter writer;
  const std::string reply = "Content-Type: application/json\n\n" + writer.write(doc);
  return write(STDOUT_FILENO, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0
                                                                                                : 1;
}
