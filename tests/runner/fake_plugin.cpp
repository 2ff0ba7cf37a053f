// A plug-in for the runner's tests. What qevmain does comes from FAKE_PLUGIN_MODE; every mode
// starts a reply first, so that a test sees whether the runner let a begun reply through.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void Write(const std::string& text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::abort();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  const char* set = std::getenv("FAKE_PLUGIN_MODE");
  const std::string mode = set ? set : "";
  Write("Content-Type: text/plain\n\n");
  if (mode == "args") {
    // The working directory and the argument vector, as the plug-in got them.
    char cwd[4096];
    std::string text = std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\nargv=";
    for (int i = 1; i < argc; ++i) text += std::string(i > 1 ? " " : "") + argv[i];
    Write(text + "\n");
    return 0;
  }
  if (mode == "stdio") {
    std::printf("buffered by stdio\n");  // left in the buffer for the runner to flush
    return 0;
  }
  if (mode == "exit") {
    Write("then exit\n");
    std::exit(0);
  }
  Write("partial");
  if (mode == "throw-int") throw 42;
  if (mode == "throw-std") throw std::runtime_error("broken");
  if (mode == "abort") std::abort();
  if (mode == "status") return 300;
  return 0;
}
