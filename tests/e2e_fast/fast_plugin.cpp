// A plug-in for the fast mode's tests. Under qevdrk-fcgi the environment is the request's, so
// what qevmain does comes from the request's "X-Fake-Mode" header (HTTP_X_FAKE_MODE):
//   segv     starts a reply, then dies of SIGSEGV
//   silent   exits 0 without writing anything
//   sleep    stays for HTTP_X_FAKE_SECONDS seconds, then replies; while it runs it keeps a file
//            of its own in var/running/, and replies "running=N", the most such files it saw
//   unread   replies at once, reading nothing of the body
//   (other)  reads the body and replies with its size and the process id
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Write(const std::string& text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::abort();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int CountRunning() {
  int n = 0;
  if (DIR* d = ::opendir("var/running")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qevmain(int, char**) {
  const std::string mode = Env("HTTP_X_FAKE_MODE");
  if (mode == "segv") {
    Write("Content-Type: text/plain\n\npartial");
    ::raise(SIGSEGV);
  }
  if (mode == "silent") return 0;
  if (mode == "unread") {
    Write("Content-Type: text/plain\n\nunread\n");
    return 0;
  }
  if (mode == "sleep") {
    ::mkdir("var/running", 0755);
    const std::string mark = "var/running/" + std::to_string(::getpid());
    if (FILE* f = std::fopen(mark.c_str(), "w")) std::fclose(f);
    int most = CountRunning();
    const int tenths = 10 * std::atoi(Env("HTTP_X_FAKE_SECONDS").c_str());
    for (int i = 0; i < tenths; ++i) {
      ::usleep(100000);
      const int now = CountRunning();
      if (now > most) most = now;
    }
    ::unlink(mark.c_str());
    Write("Content-Type: text/plain\n\nrunning=" + std::to_string(most) + "\n");
    return 0;
  }
  size_t size = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) size += static_cast<size_t>(n);
  Write("Content-Type: text/plain\n\nbody=" + std::to_string(size) +
        " pid=" + std::to_string(::getpid()) + "\n");
  return 0;
}
