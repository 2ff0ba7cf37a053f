/*
 * Gives a fuzz target the surroundings of a CGI process: a temporary working directory with a
 * token file, settable environment variables, and standard input and output backed by memory
 * files. CaptureStdout must run before TakeStdout, which then collects and resets the output after
 * each run. Any failure goes through Fail, which aborts the process.
 */
#include "fuzz/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drk/cgi.h"

namespace fuzz {
namespace {

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link is itself unlinked and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Null until PanelRoot has made the directory; never deleted, so the exit handler can still read
// it.
std::string* root_path = nullptr;

void RemoveRoot() {
  if (root_path) RemoveTree(*root_path);
}

int Memfd(const char* name) {
  const int fd = ::memfd_create(name, 0);
  if (fd < 0) Fail(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

}  // namespace

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  // abort skips the atexit handlers, so the temporary directory stays on disk after a failure.
  std::abort();
}

const std::string& PanelRoot() {
  if (!root_path) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/metric-fuzz-XXXXXX";
    if (!::mkdtemp(&pattern[0])) Fail("mkdtemp");
    root_path = new std::string(pattern);
    std::atexit(RemoveRoot);
    // The working directory changes for the whole process; the relative paths here and in later
    // calls depend on it.
    if (::chdir(root_path->c_str()) != 0 || ::mkdir("etc", 0755) != 0) Fail("panel root");
    const std::string line = qev_cgi::Cgi::TokenDigest(kToken) + " 2 fuzz\n";
    FILE* f = std::fopen("etc/qevdrk_tokens", "w");
    if (!f || std::fputs(line.c_str(), f) < 0 || std::fclose(f) != 0) Fail("token file");
  }
  return *root_path;
}

void SetStdin(const uint8_t* data, size_t size) {
  static const int fd = Memfd("stdin");
  // Emptied first, or a shorter input would keep the tail of a longer one before it.
  if (::ftruncate(fd, 0) != 0) Fail("ftruncate stdin");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fail("write stdin");
    done += static_cast<size_t>(n);
  }
  // A descriptor of its own for each run, so that each starts reading at offset 0.
  const int in = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) Fail("dup2 stdin");
  ::close(in);
}

namespace {
int stdout_fd = -1;
}

void CaptureStdout() {
  if (stdout_fd >= 0) return;
  // Flushes text buffered earlier to the real output, so it does not land in the first capture.
  std::fflush(stdout);
  stdout_fd = Memfd("stdout");
  if (::dup2(stdout_fd, STDOUT_FILENO) < 0) Fail("dup2 stdout");
}

std::string TakeStdout() {
  std::string text;
  // Both descriptors share one file offset after dup2, so the position equals the bytes written
  // since the last reset. Text still in a stdio buffer is not counted.
  const off_t end = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  text.resize(static_cast<size_t>(end));
  if (end > 0 && ::pread(stdout_fd, &text[0], text.size(), 0) != end) Fail("read stdout");
  // Truncating alone would leave the offset in place, and the next write would follow a gap of
  // zero bytes.
  if (::ftruncate(stdout_fd, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
    Fail("reset stdout");
  }
  return text;
}

void SetEnv(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace fuzz
