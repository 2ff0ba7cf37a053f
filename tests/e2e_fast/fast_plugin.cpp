// A plug-in for the fast mode's tests. Under qevdrk-fcgi the environment is the request's, so
// what qevmain does comes from the request's "X-Fake-Mode" header (HTTP_X_FAKE_MODE):
//   segv     starts a reply, then dies of SIGSEGV
//   silent   exits 0 without writing anything
//   sleep    stays for HTTP_X_FAKE_SECONDS seconds, then replies; while it runs it keeps a file
//            of its own in var/running/, and replies "running=N", the most such files it saw
//   unread   replies at once, reading nothing of the body
//   view     replies with what the request sees: the names of its environment, its body's size,
//            its working directory, where its descriptors point, and its signal mask,
//            ignored and caught signals (from /proc/self/status)
//   dirty    leaves all it can behind that a worker must not hand on: an environment variable,
//            a blocked signal, body bytes read ahead by stdio (or, with X-Fake-Eof: 1, an
//            end-of-file mark), output left in stdio's buffer (which belongs to this reply)
//   leak     leaves a descriptor of var/leaked open; leak-cloexec: the same, close-on-exec;
//            leak-behind: opens two, closes the first and leaves the second open (so that the
//            lowest free number is free again); chdir: enters var/; grow: keeps 64 MiB
//   reply    writes HTTP_X_FAKE_REPLY as its whole reply, head and body, with each "\\n" and
//            "\\r" in it a line feed and a carriage return
//   (other)  reads the body and replies with its size and the process id
// And it loads slowly once: a process that loads it while var/slow-load exists in its working
// directory (the panel root) removes that file and takes 3 seconds to load.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// What the request sees, one "name=value" line each.
std::string View() {
  std::string text = "env=";
  for (char** e = environ; *e != nullptr; ++e) {
    text += std::string(*e, std::strcspn(*e, "=")) + (e[1] != nullptr ? "," : "");
  }
  // The body through stdio first: bytes read ahead for another request, or an end-of-file
  // mark left from it, would show here.
  char buffer[65536];
  size_t stdio_size = 0, n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) stdio_size += n;
  ssize_t r;
  size_t size = stdio_size;
  while ((r = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) size += static_cast<size_t>(r);
  text += "\nbody=" + std::to_string(size) + "\nstdio_body=" + std::to_string(stdio_size);
  char cwd[4096];
  text += std::string("\ncwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\nfds=";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t t = ::readlink(link.c_str(), target, sizeof target - 1);
      text += std::string(e->d_name) + ":" + (t > 0 ? std::string(target, t) : "?") + " ";
    }
    ::closedir(d);
  }
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0 ||
          std::strncmp(line, "SigCgt:", 7) == 0) {
        text += "\n" + std::string(line, 6) + "=" +
                std::string(line + 7 + std::strspn(line + 7, " \t"));
        text.pop_back();  // the newline
      }
    }
    std::fclose(f);
  }
  return text + "\n";
}

// Static initialisation, as the plug-in is loaded.
__attribute__((constructor)) void LoadSlowlyOnce() {
  if (::unlink("var/slow-load") == 0) ::sleep(3);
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
  if (mode == "reply") {
    std::string reply, raw = Env("HTTP_X_FAKE_REPLY");
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 'r')) {
        reply += raw[++i] == 'n' ? '\n' : '\r';
      } else {
        reply += raw[i];
      }
    }
    Write(reply);
    return 0;
  }
  if (mode == "view") {
    Write("Content-Type: text/plain\n\n" + View());
    return 0;
  }
  if (mode == "echo") {  // the body back, as it was read
    std::string body;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) body.append(buffer, n);
    Write("Content-Type: application/octet-stream\n\n" + body);
    return 0;
  }
  if (mode == "dirty") {
    ::setenv("QEVDRK_TEST_DIRTY", "1", 1);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    std::getc(stdin);  // stdio reads ahead the rest of the body
    if (Env("HTTP_X_FAKE_EOF") == "1") {
      while (std::getc(stdin) != EOF) {  // an end-of-file mark instead
      }
    }
    std::printf("Content-Type: text/plain\n\ndirty");  // left in stdio's buffer
    return 0;
  }
  if (mode == "leak" || mode == "leak-cloexec" || mode == "leak-behind") {
    const int first = mode == "leak-behind" ? ::open("/dev/null", O_RDONLY) : -1;
    if (::open("var/leaked", O_RDONLY | O_CREAT | (mode == "leak-cloexec" ? O_CLOEXEC : 0), 0644) <
        0) {
      std::abort();
    }
    if (first >= 0) ::close(first);
    Write("Content-Type: text/plain\n\nleaked\n");
    return 0;
  }
  if (mode == "chdir") {
    if (::chdir("var") != 0) std::abort();
    Write("Content-Type: text/plain\n\nmoved\n");
    return 0;
  }
  if (mode == "grow") {
    static char* kept = nullptr;
    kept = static_cast<char*>(std::malloc(64 << 20));
    if (kept == nullptr) std::abort();
    std::memset(kept, 1, 64 << 20);
    Write("Content-Type: text/plain\n\ngrown\n");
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
